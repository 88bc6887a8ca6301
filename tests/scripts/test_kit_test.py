#!/usr/bin/python3
"""test_kit_test.py --build DIR --junit FILE --wine32 WRAPPER [--kit ARCHIVE]

The Windows test kit (scripts/test-kit.py) against CTest: makes the kit from the win32-wine
build DIR (or takes ARCHIVE, as scripts/dist.sh made it), unpacks it into a scratch folder
named as a user's may be, "R&D !%^ kit κόσμος" (every character that cmd.exe reads specially
in a path, and letters outside the ANSI code page), runs its run-tests.cmd under Wine's own 32-bit cmd.exe (through WRAPPER, scripts/wine32, in
the mode this machine has), and requires of each of its runs the verdict CTest gave the same
program with the same settings in FILE, the JUnit report of the tier's run
(`ctest --output-junit`): a run passes in CTest when every case CTest ran of that program,
with that environment, passed. Which CTest test is which program comes from the build's own
list (`ctest --show-only=json-v1`). It also requires the kit's closing line to count its runs'
lines, and its exit code to be 0 exactly when all passed. Ends with
"test kit: ... agree with CTest: passed", or lines naming each difference and "FAILED".
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The folder the kit is unpacked into (tests/scripts/test_kit_folders_test.py tries more).
KIT_FOLDER = "R&D !%^ kit κόσμος"


def ctest_runs(build):
    """CTest's test names, by the kit's run name of the program and settings each runs."""
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    runs = {}
    for test in json.loads(listing)["tests"]:
        command = test.get("command") or []
        if len(command) < 2 or os.path.basename(command[0]) != "wine32":
            continue
        program = os.path.basename(command[1])
        if not program.endswith(".exe"):
            continue
        compacting = any("ORVANE_SIM_COMPACTING" in value
                         for p in test.get("properties", [])
                         if p["name"] in ("ENVIRONMENT", "ENVIRONMENT_MODIFICATION")
                         for value in (p["value"] if isinstance(p["value"], list) else [p["value"]]))
        name = ("compacting:" if compacting else "") + program[:-len(".exe")]
        runs.setdefault(name, []).append(test["name"])
    return runs


def junit_verdicts(path):
    verdicts = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        failed = case.find("failure") is not None or case.find("error") is not None
        skipped = case.find("skipped") is not None
        verdicts[case.get("name")] = "skip" if skipped else ("fail" if failed else "pass")
    return verdicts


def make_kit(build, archive):
    cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.MULTILINE).group(1)
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test-kit.py"),
                    "--manifest", os.path.join(build, "test-kit", "manifest.tsv"), "--version", version,
                    "--time", "315532800", "--tree", ROOT, archive], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--junit", required=True)
    parser.add_argument("--wine32", required=True)
    parser.add_argument("--kit")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    problems = []

    with tempfile.TemporaryDirectory(prefix="orvane-test-kit-run.") as scratch:
        archive = os.path.abspath(args.kit) if args.kit else os.path.join(scratch, "kit.zip")
        if not args.kit:
            make_kit(build, archive)
        kit = os.path.join(scratch, KIT_FOLDER)
        with zipfile.ZipFile(archive) as z:
            z.extractall(kit)
        start = time.monotonic()
        run = subprocess.run([os.path.abspath(args.wine32), "C:\\windows\\syswow64\\cmd.exe", "/c", "run-tests.cmd"],
                             cwd=kit, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
        seconds = time.monotonic() - start
    output = run.stdout.replace("\r", "")
    sys.stdout.write(output)
    sys.stderr.write(run.stderr)

    kit_verdicts = {}
    for line in output.splitlines():
        m = re.match(r"^(pass|FAIL): (\S+)", line)
        if m:
            if m.group(2) in kit_verdicts:
                problems.append(f"{m.group(2)}: run twice by the kit")
            kit_verdicts[m.group(2)] = "pass" if m.group(1) == "pass" else "fail"
    closing = re.findall(r"^(\d+) passed, (\d+) failed$", output, re.MULTILINE)
    passed = sum(v == "pass" for v in kit_verdicts.values())
    failed = len(kit_verdicts) - passed
    if not kit_verdicts:
        problems.append("the kit reported no run")
    if closing != [(str(passed), str(failed))]:
        problems.append(f"the kit's closing line is {closing or 'missing'}, its runs say {passed} passed, {failed} failed")
    if run.returncode != (0 if failed == 0 else 1):
        problems.append(f"run-tests.cmd exited with {run.returncode} after {passed} passed, {failed} failed")

    ctest = ctest_runs(build)
    junit = junit_verdicts(args.junit)
    cases = 0
    for name, verdict in sorted(kit_verdicts.items()):
        tests = ctest.get(name, [])
        ran = [junit[t] for t in tests if t in junit]
        if not tests:
            problems.append(f"{name}: no CTest test runs this program with these settings")
            continue
        if len(ran) != len(tests):
            problems.append(f"{name}: CTest's report has {len(ran)} of its {len(tests)} tests")
            continue
        cases += len(ran)
        ctest_verdict = "pass" if all(v == "pass" for v in ran) else "fail"
        if verdict != ctest_verdict:
            failing = [t for t in tests if junit[t] != "pass"]
            problems.append(f"{name}: the kit says {verdict}, CTest says {ctest_verdict}"
                            + (f" ({', '.join(failing[:3])}{' ...' if len(failing) > 3 else ''})" if failing else ""))
    for name in sorted(set(ctest) - set(kit_verdicts)):
        print(f"test kit: left out: {name} ({len(ctest[name])} CTest tests)")

    ctest_seconds = 0.0
    for case in ET.parse(args.junit).getroot().iter("testcase"):
        if any(case.get("name") in ctest.get(n, []) for n in kit_verdicts):
            ctest_seconds += float(case.get("time") or 0)
    for p in problems:
        print(f"test kit: {p}")
    print(f"test kit: {len(kit_verdicts)} runs under Wine's cmd.exe in {seconds:.0f} s "
          f"(CTest's {cases} tests of them: {ctest_seconds:.0f} s of test time)")
    if problems:
        print("test kit: the kit's verdicts and CTest's: FAILED")
        return 1
    print(f"test kit: {passed} passed, {failed} failed, each as CTest's {cases} tests of the same programs say: "
          "agree with CTest: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
