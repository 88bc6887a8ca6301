#!/usr/bin/env python3
"""--check fails the plug-ins it exists to fail: each planted fault (faults.py) is built into a
copy of the plug-in, from patched sources with the very commands of the real build, and the
tool's --check must exit 1 with the fault's group failed. The real plug-in must pass.

A copy is made in WORK/<fault>/: plugin/ copied to src/ and patched there, each object whose
recorded dependencies include a patched file compiled again from src/ (the others copied from
the real build, whose commands made them), then linked by the real link command into build/.
Nothing is written beside the real plug-in or into the source tree.

Usage:
  planted_faults_test.py --list TIER
  planted_faults_test.py TIER SOURCE_DIR BUILD_DIR TARGET OUTPUT WORK RUNNER TOOL [NAME]...
TIER is "so" or "dll". BUILD_DIR is the Ninja build that links TARGET into OUTPUT (relative to
it); RUNNER starts TOOL (scripts/run-i386 or scripts/wine32). A NAME is a fault of the tier,
"release" (the real plug-in passes --check) or, for the DLL, "unchanged" (a copy of unchanged
sources is the real DLL's very bytes). With no NAME, all of them run side by side, and a table
of outcomes ends the output.
"""
import concurrent.futures
import filecmp
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing lands in the source tree
from faults import FAULTS, WALK, Fault  # noqa: E402

# Every object that the command's own code needs compiled again, its text unchanged.
UNCHANGED = Fault("unchanged", None, "no change",
                  ((WALK, "namespace orvane {", "namespace orvane {"),
                   ("plugin/hostapi/call_block.h", "namespace orvane {", "namespace orvane {")), ("dll",))
TIER_NAMES = {"so": "shared object, Linux tool", "dll": "DLL, Windows tool under Wine"}
# Far beyond what --check takes on a sound plug-in (seconds); a copy that hangs it is reported
# as such rather than holding the test until CTest ends it without a word.
CHECK_SECONDS = 300


class Refused(Exception):
    """The copy could not be made or judged: the test fails, saying why."""


def run(command, cwd=None):
    return subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def ninja(build_dir, *tool):
    done = run(["ninja", "-C", build_dir, "-t"] + list(tool))
    if done.returncode != 0:
        raise Refused("ninja -t %s in %s: %s" % (" ".join(tool), build_dir, done.stdout.decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def recorded_dependencies(build_dir):
    """Each object's inputs as the real build last recorded them; objects whose record is
    missing or stale are absent, and so are rebuilt."""
    deps = {}
    current = None
    for line in ninja(build_dir, "deps").splitlines():
        head = re.match(r"^(\S.*): #deps \d+, deps mtime \d+ \((\w+)\)$", line)
        if head:
            current = deps.setdefault(head.group(1), set()) if head.group(2) == "VALID" else None
        elif line.startswith("    ") and current is not None:
            current.add(os.path.normpath(line.strip()))
    return deps


def patch_sources(fault, source_dir, src):
    """plugin/ copied to src/plugin and the fault's replacements applied there; returns the
    real paths of the patched files."""
    if os.path.isdir(src):
        shutil.rmtree(src)
    shutil.copytree(os.path.join(source_dir, "plugin"), os.path.join(src, "plugin"))
    patched = set()
    for path, old, new in fault.replacements:
        copy = os.path.join(src, path)
        with open(copy, encoding="utf-8") as f:
            text = f.read()
        found = text.count(old)
        if found != 1:
            raise Refused("the snippet to replace occurs %d times in %s, not once: %r" % (found, path, old))
        with open(copy, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new))
        patched.add(os.path.normpath(os.path.join(source_dir, path)))
    return patched


def moved_token(token, source_dir, build_dir, src, out):
    """One word of a real build command, pointed at the copy: the sources' root at src/,
    the build's own files at build/."""
    token = token.replace(build_dir + "/", out + "/")
    token = token.replace(os.path.join(source_dir, "plugin") + "/", os.path.join(src, "plugin") + "/")
    if token == source_dir:
        return src
    if token == "-I" + source_dir:
        return "-I" + src
    return token


def output_of(words):
    for i, word in enumerate(words[:-1]):
        if word == "-o":
            return words[i + 1]
    return words[-1]  # windres names its output last


def build_copy(fault, source_dir, build_dir, target, output, work):
    """The plug-in built from the patched sources: its path, and the objects compiled anew."""
    source_dir = os.path.normpath(source_dir)
    build_dir = os.path.normpath(build_dir)
    src = os.path.join(work, "src")
    out = os.path.join(work, "build")
    patched = patch_sources(fault, source_dir, src)
    if os.path.isdir(out):
        shutil.rmtree(out)
    deps = recorded_dependencies(build_dir)
    commands = [c for c in ninja(build_dir, "commands", target).splitlines() if c.strip()]
    if not commands or output not in commands[-1]:
        raise Refused("the real build's last command for %s does not make %s" % (target, output))
    rebuilt = []
    for command in commands[:-1]:
        words = shlex.split(command)
        made = output_of(words)
        inputs = deps.get(made)
        # Without a record (the resource compiler's), only its own words tell what it reads.
        touched = bool(inputs & patched) if inputs is not None else any(w in patched for w in words)
        os.makedirs(os.path.dirname(os.path.join(out, made)), exist_ok=True)
        if not touched:
            shutil.copy2(os.path.join(build_dir, made), os.path.join(out, made))
            continue
        done = run([moved_token(w, source_dir, build_dir, src, out) for w in words], cwd=out)
        if done.returncode != 0:
            raise Refused("compiling %s failed:\n%s" % (made, done.stdout.decode(errors="replace")))
        rebuilt.append(made)
    if not rebuilt:
        raise Refused("no object of %s depends on the patched files %s (as the real build last recorded): "
                      "the copy would be the real plug-in"
                      % (target, ", ".join(sorted(os.path.relpath(p, source_dir) for p in patched))))
    # The link, which Ninja writes as ": && g++ ... && :".
    link = shlex.split(commands[-1])
    if link[:2] == [":", "&&"] and link[-2:] == ["&&", ":"]:
        link = link[2:-2]
    if "&&" in link:
        raise Refused("the link is more than one command: %s" % commands[-1])
    for word in link:
        if word.startswith("-Wl,--out-implib,"):
            os.makedirs(os.path.dirname(os.path.join(out, word.split(",", 2)[2])), exist_ok=True)
    os.makedirs(os.path.dirname(os.path.join(out, output)), exist_ok=True)
    done = run([moved_token(w, source_dir, build_dir, src, out) for w in link], cwd=out)
    if done.returncode != 0:
        raise Refused("linking %s failed:\n%s" % (output, done.stdout.decode(errors="replace")))
    return os.path.join(out, output), rebuilt


def run_check(runner, tool, plugin, planted):
    """(exit status, groups by name with their status and message), from --check --json."""
    env = dict(os.environ)
    if planted:
        # What a planted copy leaks is --check's to judge; LeakSanitizer's own verdict at the
        # tool's exit would replace the exit status that --check gave.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + (":" if env.get("ASAN_OPTIONS") else "") + "detect_leaks=0"
    try:
        # A sound command takes milliseconds, under qemu some hundred times that: a copy whose
        # call runs for 20 s hangs, and --check says so in the group it hung in.
        limit = ["--timeout=20"] if planted else []
        done = subprocess.run([runner, tool, "--check", "--json"] + limit + [plugin], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=CHECK_SECONDS, env=env)
    except subprocess.TimeoutExpired:
        return None, {}, "--check did not end within %d s" % CHECK_SECONDS
    text = done.stdout.decode("utf-8", "replace")
    try:
        report = json.loads(text[text.index("{"):])
        groups = {g["name"]: g for g in report["groups"]}
    except (ValueError, KeyError, TypeError):
        # A sanitizer's or the loader's last words say best what ended it.
        said = (text + done.stderr.decode("utf-8", "replace")).strip().splitlines()
        summary = [line for line in said if line.startswith("SUMMARY:")]
        return done.returncode, {}, "no verdict from --check (exit %d): %s" % (
            done.returncode, " | ".join(summary or said[-3:]))
    return done.returncode, groups, ""


def judge(name, group, rc, groups, trouble):
    """(caught, the outcome in words)."""
    failed = [n for n, g in groups.items() if g["status"] == "failed"]
    seen = "exit %s, failed: %s" % (rc, ", ".join(failed) or "none")
    if trouble:
        return False, trouble
    if name == "release":
        return rc == 0 and not failed, seen
    if group not in groups:
        return False, seen + "; --check has no group %s" % group
    if rc == 1 and group in failed:
        return True, seen
    return False, seen + "; %s: %s %s" % (group, groups[group]["status"], groups[group]["message"])


def one(name, args):
    """(caught, what the table says of it, the lines that tell the outcome, groups)."""
    tier, source_dir, build_dir, target, output, work, runner, tool = args
    lines = []
    if name == "release":
        plugin = os.path.join(build_dir, output)
        group = None
    elif name == "unchanged":
        # The DLL's build is reproducible: a copy whose sources are the real ones must be the
        # same bytes, or the copies are not built as the real plug-in is.
        copy, rebuilt = build_copy(UNCHANGED, source_dir, build_dir, target, output, os.path.join(work, name))
        same = filecmp.cmp(copy, os.path.join(build_dir, output), shallow=False)
        status = "the same bytes as the real plug-in" if same else "NOT THE SAME BYTES as the real plug-in"
        lines.append("planted faults [%s]: a copy of unchanged sources, compiling %s anew: %s" % (
            tier, ", ".join(os.path.basename(o) for o in rebuilt), status))
        return same, status, lines, {}
    else:
        found = [f for f in FAULTS if f.id == name and tier in f.tiers]
        if not found:
            raise Refused("no fault %s in the %s tier's table" % (name, tier))
        fault = found[0]
        group = fault.group
        started = time.monotonic()
        plugin, rebuilt = build_copy(fault, source_dir, build_dir, target, output, os.path.join(work, name))
        lines.append("planted fault %s [%s]: %s; built in %.1f s, compiling %s anew" % (
            name, tier, fault.what, time.monotonic() - started, ", ".join(os.path.basename(o) for o in rebuilt)))
    rc, groups, trouble = run_check(runner, tool, plugin, name != "release")
    caught, seen = judge(name, group, rc, groups, trouble)
    if name == "release":
        status = "passes --check" if caught else "DOES NOT PASS --check"
        lines.append("planted faults [%s]: the real plug-in %s: %s" % (tier, status, seen))
    else:
        status = "caught" if caught else "NOT CAUGHT"
        lines.append("planted fault %s [%s]: must fail %s; %s: %s" % (name, tier, group, seen, status))
    return caught, "%s (%s)" % (status, seen), lines, groups


def main(argv):
    if len(argv) == 2 and argv[0] == "--list":
        extra = ["unchanged"] if argv[1] in UNCHANGED.tiers else []
        print(";".join(["release"] + extra + [f.id for f in FAULTS if argv[1] in f.tiers]))
        return 0
    if len(argv) < 8 or argv[0] not in TIER_NAMES:
        print(__doc__)
        return 2
    args = argv[:8]
    tier = args[0]
    names = argv[8:] or ["release"] + (["unchanged"] if tier in UNCHANGED.tiers else []) + [
        f.id for f in FAULTS if tier in f.tiers]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(names), os.cpu_count() or 1)) as pool:
        futures = {pool.submit(one, name, args): name for name in names}
        for future in concurrent.futures.as_completed(futures):
            name = futures[future]
            try:
                caught, summary, lines, groups = future.result()
            except (Refused, OSError, subprocess.SubprocessError) as e:
                caught, summary, groups = False, "REFUSED", {}
                lines = ["planted fault %s [%s]: %s: REFUSED" % (name, tier, e)]
            results[name] = caught, summary
            for line in lines:
                print(line, flush=True)
            for group in groups.values():
                if group["status"] == "failed":
                    print("    %s: %s" % (group["name"], group["message"]), flush=True)
    missed = [n for n in names if not results[n][0]]
    if len(names) > 1:
        print("planted faults [%s], %s:" % (tier, TIER_NAMES[tier]))
        for name in names:
            print("  %-38s %s" % (name, results[name][1]))
    if missed:
        print("planted faults [%s]: FAILED: %s" % (tier, ", ".join(missed)))
        return 1
    print("planted faults [%s]: %s: passed" % (tier, ", ".join(names)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
