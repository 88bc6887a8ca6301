#!/usr/bin/python3
"""test_kit_folders_test.py --build DIR --wine32 WRAPPER

The Windows test kit where users unpack it: a small kit made by scripts/test-kit.py from the
win32-wine build DIR (three programs, one of them with its compacting setting and one with
files for arguments, a program planted that never ends, and one taken out after unpacking),
unpacked into folders whose names cmd.exe reads specially ("&", "!", "%", "^", brackets,
non-ASCII letters), and its run-tests.cmd run under Wine's own 32-bit cmd.exe (through
WRAPPER, scripts/wine32), started in its folder and from another one.

Each run must list every program with its verdict, the planted ones failing with the kit's
words for a program stopped at the time limit and for one that is missing, close with the
count and exit 1, write its logs in its own folder, and write nothing into the folder it was
started from. Started from another folder through a path with "%", Wine's cmd.exe drops each
"%" of the path it gives the script (Windows' does not): there the kit must either run as
above or refuse with its words and exit code 2, running nothing. Ends with
"test kit folders: passed", or lines naming each difference and "FAILED".
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIMIT = 15
# Time enough for a run of the small kit: the planted hang's limit, the others' few seconds
# each under emulated Wine, and Wine's start.
ENOUGH_SECONDS = LIMIT + 180
# The runs the small kit holds, by the build's names, and the verdict each must get.
RUNS = {
    "adapter_walk_test": "pass",
    "compacting:entry_test": "pass",
    "foreign_unwinder_test": "pass",
    "kit_hang_stand_in": f"FAIL: kit_hang_stand_in (no verdict after {LIMIT} s: stopped; "
                         "its output is in logs\\kit_hang_stand_in.log)",
    "adapter_query_test": "FAIL: adapter_query_test (missing: adapter_query_test.exe is not in the kit's folder)",
}
TAKEN_OUT = "adapter_query_test.exe"
# (folder name, started from: "own" folder or "other" folder, whether the kit may refuse)
CASES = [
    ("R&D !%^ kit κόσμος", "own", False),
    ("R&D !^ kit (κόσμος) x", "other", False),
    ("a %OS% b !c! κόσμος", "own", False),
    ("R&D !%^ kit κόσμος", "other", True),
]


def small_manifest(build, scratch):
    """The build's manifest cut down to RUNS, with the planted hang added."""
    lines, names = [], set()
    with open(os.path.join(build, "test-kit", "manifest.tsv"), encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "run":
                if fields[1] in RUNS:
                    lines.append(line)
                    names.add(fields[1])
            else:
                lines.append(line)
    hang = os.path.join(build, "bin", "kit_hang_stand_in.exe")
    lines += [f"run\tkit_hang_stand_in\tline\t-\t{hang}\n",
              f"source\tkit_hang_stand_in.exe\t{ROOT}/tests/scripts/kit_hang_stand_in.cpp\n",
              f"map\tkit_hang_stand_in.exe\t{build}/kit_hang_stand_in.map\tkit_hang_stand_in.dir\n"]
    names.add("kit_hang_stand_in")
    missing = set(RUNS) - names
    if missing:
        sys.exit(f"test kit folders: the build's manifest has no run {', '.join(sorted(missing))}: FAILED")
    path = os.path.join(scratch, "manifest.tsv")
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(lines)
    return path


def judge(output, code, kit, caller, may_refuse):
    """The differences between one run and what it must give."""
    problems = []
    if may_refuse and code == 2 and "run-tests.cmd: cannot change to its own folder" in output:
        if os.path.exists(os.path.join(kit, "logs")):
            problems.append("refused, yet made logs in the kit's folder")
    else:
        header = [line for line in output.splitlines() if " test kit: " in line]
        if not header or not header[0].endswith(f'orvane_adapters.dll", at most {LIMIT} s each'):
            problems.append(f"the first line is {header[:1]}, not the kit's with its DLL's path quoted")
        else:
            # The console shows letters outside its code page as "?": the rest of the name is
            # compared as it is.
            shown = os.path.basename(kit).split("κόσμος")[0]
            if shown not in header[0]:
                problems.append(f"the first line does not hold the folder's name as it is ({shown!r})")
        verdicts = {}
        for line in output.splitlines():
            m = re.match(r"^(pass|FAIL): (\S+)", line)
            if m:
                verdicts[m.group(2)] = "pass" if m.group(1) == "pass" else line
        for name, verdict in RUNS.items():
            if verdicts.get(name) != verdict:
                problems.append(f"{name}: {verdicts.get(name, 'no line')!r}, not {verdict!r}")
        for name in sorted(set(verdicts) - set(RUNS)):
            problems.append(f"{name}: run, but the kit does not hold it")
        failed = sum(v != "pass" for v in RUNS.values())
        closing = f"{len(RUNS) - failed} passed, {failed} failed"
        if closing not in output.splitlines():
            problems.append(f"no closing line {closing!r}")
        if code != 1:
            problems.append(f"exit code {code}, not 1")
        logs = os.path.join(kit, "logs")
        for name in RUNS:
            log = os.path.join(logs, name.replace(":", "-") + ".log")
            if not os.path.isfile(log):
                problems.append(f"no log {os.path.relpath(log, kit)} in the kit's folder")
        stopped = os.path.join(logs, "kit_hang_stand_in.log")
        if os.path.isfile(stopped):
            with open(stopped, encoding="utf-8", errors="replace") as f:
                if f"kit_run: no verdict after {LIMIT} s: stopped" not in f.read():
                    problems.append("the stopped program's log does not say it was stopped")
    if os.listdir(caller):
        problems.append(f"wrote into the folder it was started from: {sorted(os.listdir(caller))}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--wine32", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    wine32 = os.path.abspath(args.wine32)
    cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.MULTILINE).group(1)
    problems = []
    with tempfile.TemporaryDirectory(prefix="orvane-test-kit-folders.") as scratch:
        archive = os.path.join(scratch, "kit.zip")
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test-kit.py"), "--manifest",
                        small_manifest(build, scratch), "--version", version, "--time", "315532800",
                        "--tree", ROOT, archive], check=True, stdout=subprocess.DEVNULL)
        for number, (folder, started, may_refuse) in enumerate(CASES, 1):
            kit = os.path.join(scratch, str(number), folder)
            caller = os.path.join(scratch, str(number), "caller")
            os.makedirs(kit)
            os.makedirs(caller)
            with zipfile.ZipFile(archive) as z:
                z.extractall(kit)
            os.remove(os.path.join(kit, TAKEN_OUT))
            env = dict(os.environ, ORVANE_KIT_LIMIT=str(LIMIT))
            if started == "own":
                command, cwd = ["run-tests.cmd"], kit
            else:
                # As typed at a prompt: the quoted path, which cmd.exe takes from a variable, so
                # that neither Wine's quoting of arguments nor /c's rule for quotes touches it.
                env["ORVANE_KIT_COMMAND"] = '"Z:' + os.path.join(kit, "run-tests.cmd").replace("/", "\\") + '"'
                command, cwd = ["%ORVANE_KIT_COMMAND%"], caller
            label = f"{folder!r}, started from {'its own' if started == 'own' else 'another'} folder"
            try:
                run = subprocess.run([wine32, "C:\\windows\\syswow64\\cmd.exe", "/c"] + command, cwd=cwd, env=env,
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                                     timeout=ENOUGH_SECONDS)
            except subprocess.TimeoutExpired:
                # A program left running holds Wine's output open; it stays in this prefix's
                # session, which the test does not end (it may not be the test's alone).
                problems.append(f"{label}: no end after {ENOUGH_SECONDS} s")
                continue
            output = run.stdout.replace("\r", "")
            found = judge(output, run.returncode, kit, caller, may_refuse)
            print(f"test kit folders: {label}: exit code {run.returncode}, "
                  + ("as it must be" if not found else "wrong"))
            if found:
                sys.stdout.write(output)
                sys.stderr.write(run.stderr)
            problems += [f"{label}: {p}" for p in found]
    for p in problems:
        print(f"test kit folders: {p}")
    if problems:
        print("test kit folders: FAILED")
        return 1
    print("test kit folders: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
