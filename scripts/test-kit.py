#!/usr/bin/python3
"""test-kit.py --manifest FILE --version VERSION --time UNIX-TIME --tree DIR [--replace NAME=PATH]... ARCHIVE

Writes ARCHIVE, the Windows test kit: the Wine tier's test programs that need nothing of
Linux, listed by the win32-wine build in its test-kit/manifest.tsv, with the files they need
beside them, run-tests.cmd, which runs each of them as CTest gives it its arguments (a file
named by a full path becomes the copy beside it) through kit_run.exe within a time limit, and
README-tests.txt, from the templates in scripts/test-kit/, whose list of programs gives each
the opening sentence of its own source; THIRD-PARTY-NOTICES.txt, made from the linker maps
of the files built here and the packages of the files shipped as they are
(scripts/third-party-notices.py). --replace takes the kit's file NAME from PATH instead
(scripts/dist.sh: the DLL and the tool as the release archive holds them, signed or not).

The same files give the same archive (scripts/release-zip.py, every entry at the given time).
The test programs and the probe DLL are stripped; the DLL, the tool and mingw's runtime DLLs
are packed as they are. The kit fails to be made, saying why, when a file holds the path of
DIR (the tree it was built in: a kit built in another tree would differ), when a program
it strips carries a time stamp (one made at another time would differ), or when a file of
the kit cannot be traced to this project or to a package.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, "test-kit")
STRIP = "i686-w64-mingw32-strip"
# How long run-tests.cmd gives each program: the slowest, load_cycles_test, takes about 40 s
# under native Wine and two to four minutes under emulated Wine (docs/measurements.md).
LIMIT_SECONDS = 900


def fail(message):
    print(f"test-kit: {message}", file=sys.stderr)
    sys.exit(1)


def read_manifest(path):
    runs, files, sources, maps = [], [], {}, {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "run" and len(fields) >= 5:
                runs.append({"name": fields[1], "verdict": fields[2], "env": fields[3], "program": fields[4],
                             "args": fields[5:]})
            elif fields[0] == "file" and len(fields) in (2, 3) and fields[2:] in ([], ["strip"]):
                files.append((fields[1], fields[2:] == ["strip"]))
            elif fields[0] == "source" and len(fields) == 3:
                sources[fields[1]] = fields[2]
            elif fields[0] == "map" and len(fields) == 4:
                maps[fields[1]] = (fields[2], fields[3])
            else:
                fail(f"{path}:{number}: not a manifest line: {line.rstrip()}")
    if not runs:
        fail(f"{path}: no runs")
    for run in runs:
        if run["verdict"] not in ("gtest", "line"):
            fail(f"{path}: {run['name']}: unknown verdict {run['verdict']}")
    return runs, files, sources, maps


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n")


def log_name(name):
    return "logs\\" + name.replace(":", "-") + ".log"


def cmd_lines(runs, kit_names):
    lines = []
    for run in runs:
        program = os.path.basename(run["program"])
        # A file that CTest names by its full path is the copy beside the program.
        args = [os.path.basename(a) if os.path.isabs(a) else a for a in run["args"]]
        for a in [run["name"], program] + args:
            if any(c in a for c in '"%!^&|<> '):
                fail(f"{run['name']}: {a} needs quoting that run-tests.cmd does not do")
        name, log = run["name"], log_name(run["name"])
        lines.append(f'set "name={name}"')
        lines.append(f'set "program={program}"')
        lines.append(f'set "log={log}"')
        if run["env"] != "-":
            lines.append(f'set "{run["env"]}"')
        # kit_run writes the log itself: no redirection on this line, after which Wine's
        # cmd.exe would get a condition wrong.
        lines.append(" ".join(['.\\kit_run.exe !limit! "!log!" "!program!"'] +
                              [f'"{a}"' if a in kit_names else a for a in args]))
        lines.append("set code=!errorlevel!")
        lines.append(f"call :judge {run['verdict']}")
        if run["env"] != "-":
            lines.append(f'set "{run["env"].split("=", 1)[0]}="')
    return "\n".join(lines)


def description(source):
    """The first sentence of the opening comment of a program's source, on one line; or, for a
    source that opens with no comment, a line that says so."""
    try:
        with open(source, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        fail(f"{source}: {e.strerror}")
    paragraph = []
    for line in text.splitlines():
        if not line.startswith("//"):
            break
        words = line[2:].strip()
        if not words:
            break
        paragraph.append(words)
    said = " ".join(paragraph)
    m = re.match(r"(.+?\.)(?=\s+[A-Z(]|$)", said)
    if not said:
        return f"(its source, {os.path.basename(source)}, opens with no comment saying what it checks)"
    return m.group(1) if m else said


def wrapped(program, text, width=92):
    """One README entry: two spaces, the program, two spaces, the text, wrapped under it."""
    lines, line = [], f"  {program}  "
    for word in text.split():
        if len(line) + len(word) > width and line.strip() != program:
            lines.append(line.rstrip())
            line = "      "
        line += word + " "
    lines.append(line.rstrip())
    return "\n".join(lines)


def readme_programs(text):
    return set(re.findall(r"^  (\S+\.exe)  ", text, re.MULTILINE))


def listed(names, width=92):
    """Names joined with commas and "and", wrapped to the README's width."""
    text = ", ".join(names[:-1]) + (" and " if len(names) > 1 else "") + names[-1] if names else "none"
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return "\n".join(lines + [line])


def notices(build, maps, kit, output):
    """THIRD-PARTY-NOTICES.txt for the kit's files, made as the release's is: each file built
    here from its linker map, each other file as a file shipped as it is."""
    command = [sys.executable, os.path.join(HERE, "third-party-notices.py"), "--kit", build, output]
    for name in sorted(kit):
        if name in maps:
            map_path, target = maps[name]
            if not os.path.isfile(map_path):
                fail(f"{map_path}: missing: the linker map of {name} (build the win32-wine preset's "
                     "orvane_test_kit_programs)")
            command += ["--map", f"{map_path}={target}={name}"]
        else:
            command += ["--file", f"{kit[name][0]}={name}"]
    r = subprocess.run(command, stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        fail("THIRD-PARTY-NOTICES.txt could not be made (third-party-notices.py said why, above)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--time", required=True)
    parser.add_argument("--tree", required=True, help="the tree the programs were built in, which no file may name")
    parser.add_argument("--replace", action="append", default=[], metavar="NAME=PATH")
    parser.add_argument("archive")
    args = parser.parse_args()

    runs, files, sources, maps = read_manifest(args.manifest)
    replace = {}
    for item in args.replace:
        name, sep, path = item.partition("=")
        if not sep or not os.path.isfile(path):
            fail(f"--replace {item}: not NAME=FILE")
        replace[name] = path

    # Every file of the kit, by its name: (source, stripped).
    kit = {}

    def add(path, stripped):
        name = os.path.basename(path)
        source = replace.get(name, path)
        if name in kit and kit[name][0] != source:
            fail(f"two files named {name}: {kit[name][0]} and {source}")
        if not os.path.isfile(source):
            fail(f"{source}: missing (build the win32-wine preset's orvane_test_kit_programs)")
        kit[name] = (source, stripped and name not in replace)

    for run in runs:
        add(run["program"], True)
        for a in run["args"]:
            if os.path.isabs(a):
                add(a, False)
    for path, stripped in files:
        # The files the build made for the tests alone are stripped; the release's are not.
        add(path, stripped)
    for name in replace:
        if name not in kit:
            fail(f"--replace {name}: the kit holds no such file")

    # The README's list of programs is the kit's: each program's line is the opening sentence
    # of its own source, so that a program added to the kit needs no other edit.
    programs = list(dict.fromkeys(os.path.basename(r["program"]) for r in runs))
    for p in programs:
        if p not in sources:
            fail(f"the manifest names no source for {p} (cmake/win32-wine-targets.cmake: orvane_kit_built)")
    entries = "\n".join(wrapped(p, description(sources[p])) for p in programs)
    compacting = [r["name"].split(":", 1)[1] for r in runs if r["name"].startswith("compacting:")]
    with open(os.path.join(TEMPLATES, "README-tests.txt.in"), encoding="utf-8") as f:
        readme = (f.read().replace("@VERSION@", args.version).replace("@PROGRAMS@", entries)
                  .replace("@COMPACTING@", listed(compacting)).replace("@LIMIT@", str(LIMIT_SECONDS)))
    if readme_programs(readme) != set(programs):
        fail("README-tests.txt's list of programs is not the kit's: " + ", ".join(sorted(readme_programs(readme) ^ set(programs))))
    with open(os.path.join(TEMPLATES, "run-tests.cmd.in"), encoding="utf-8") as f:
        cmd = f.read()
    cmd = (cmd.replace("@VERSION@", args.version).replace("@RUN_COUNT@", str(len(runs)))
           .replace("@PROGRAM_COUNT@", str(len(programs))).replace("@LIMIT@", str(LIMIT_SECONDS))
           .replace("@RUNS@", cmd_lines(runs, set(kit))))

    tree = os.path.abspath(args.tree).rstrip("/")
    marks = [tree.encode(), tree.replace("/", "\\").encode(), tree.encode("utf-16-le"),
             tree.replace("/", "\\").encode("utf-16-le")]
    with tempfile.TemporaryDirectory(prefix="orvane-test-kit.") as stage:
        for name, (source, stripped) in sorted(kit.items()):
            target = os.path.join(stage, name)
            if stripped:
                # strip stamps a PE file with the time it runs unless SOURCE_DATE_EPOCH says
                # otherwise: 0, as the linker left it (--no-insert-timestamp).
                subprocess.run([STRIP, "-o", target, source], check=True, env=dict(os.environ, SOURCE_DATE_EPOCH="0"))
            else:
                shutil.copyfile(source, target)
            with open(target, "rb") as f:
                data = f.read()
            if name.endswith((".exe", ".dll")) and data[:2] == b"MZ":
                header = int.from_bytes(data[0x3C:0x40], "little")
                stamp = int.from_bytes(data[header + 8:header + 12], "little")
                if stamp != 0 and name not in replace and stripped:
                    fail(f"{name} is stamped with a time ({stamp}): a kit made at another time would differ")
            if any(mark in data for mark in marks):
                fail(f"{name} holds the path of the tree it was built in ({tree}): "
                     "a kit built in another tree would differ")
        notices(os.path.dirname(os.path.dirname(os.path.abspath(args.manifest))), maps, kit,
                os.path.join(stage, "THIRD-PARTY-NOTICES.txt"))
        for name, text in (("run-tests.cmd", cmd), ("README-tests.txt", readme)):
            with open(os.path.join(stage, name), "w", encoding="utf-8", newline="") as f:
                f.write(crlf(text))
        names = sorted(os.listdir(stage))
        with open(os.path.join(stage, "SHA256SUMS"), "w", encoding="utf-8", newline="\n") as sums:
            for name in names:
                with open(os.path.join(stage, name), "rb") as f:
                    sums.write(f"{hashlib.sha256(f.read()).hexdigest()}  {name}\n")
        archive = os.path.abspath(args.archive)
        subprocess.run([sys.executable, os.path.join(HERE, "release-zip.py"), "--time", args.time, archive]
                       + [os.path.join(stage, n) for n in names + ["SHA256SUMS"]], check=True)
    print(f"test-kit: {archive}, {os.path.getsize(archive)} bytes, {len(runs)} runs of {len(programs)} programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
