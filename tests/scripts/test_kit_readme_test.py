#!/usr/bin/python3
"""test_kit_readme_test.py --build DIR

A program new to the test kit needs no edit but its own source: scripts/test-kit.py is given
the win32-wine build DIR's manifest with programs added that the kit has never held (copies
of a built program under new names, each with a source of its own in a scratch folder), and
the kit it makes must list each in README-tests.txt with the opening sentence of that
source, or, for a source that opens with no comment, a line saying so; run it in
run-tests.cmd; and carry it in SHA256SUMS and THIRD-PARTY-NOTICES.txt. A manifest that names
no source for a program, a defect of the build's wiring rather than of the new test, must
stop the kit naming the program. Ends with "test kit readme: ...: passed", or lines naming
each difference and "FAILED".
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The new programs' names are the test's own, which no test of the project may take.
# The built program each new one is a copy of, whose map stands for the copy's.
MODEL = "adapter_walk_test"
# (new program, its source's text, the README line it must get, or None for a manifest
# that names no source, and then the words the kit must stop with)
CASES = [
    ("kit_readme_new_test", "// A throwaway test, added with its source alone: it needs no other edit. More words\n"
                            "// follow here.\n#include <gtest/gtest.h>\n",
     "  kit_readme_new_test.exe  A throwaway test, added with its source alone: it needs no other\n"
     "      edit."),
    ("kit_readme_wrapped_test", "// A first sentence long enough that the README must wrap it, held by the words it\n"
                                "// has (e.g. this one) and not by where the source's lines break, and then it ends.\n",
     "  kit_readme_wrapped_test.exe  A first sentence long enough that the README must wrap it,\n"
     "      held by the words it has (e.g. this one) and not by where the source's lines break,\n"
     "      and then it ends."),
    ("kit_readme_bare_test", "#include <gtest/gtest.h>\n",
     "  kit_readme_bare_test.exe  (its source, kit_readme_bare_test.cpp, opens with no comment\n"
     "      saying what it checks)"),
    ("kit_readme_unsourced_test", None, "the manifest names no source for kit_readme_unsourced_test.exe"),
]


def kit_of(build, scratch, cases, version):
    """Makes the kit of the build's manifest with the cases' programs added; returns the
    test-kit.py run and the archive's path."""
    with open(os.path.join(build, "test-kit", "manifest.tsv"), encoding="utf-8") as f:
        lines = f.readlines()
    for name, source, _ in cases:
        program = os.path.join(scratch, f"{name}.exe")
        shutil.copyfile(os.path.join(build, "bin", f"{MODEL}.exe"), program)
        lines.append(f"run\t{name}\tgtest\t-\t{program}\t--gtest_also_run_disabled_tests\n")
        lines.append(f"map\t{name}.exe\t{build}/{MODEL}.map\t{MODEL}.dir\n")
        if source is not None:
            path = os.path.join(scratch, f"{name}.cpp")
            with open(path, "w", encoding="utf-8") as f:
                f.write(source)
            lines.append(f"source\t{name}.exe\t{path}\n")
    manifest = os.path.join(scratch, "manifest.tsv")
    with open(manifest, "w", encoding="utf-8") as f:
        f.writelines(lines)
    archive = os.path.join(scratch, "kit.zip")
    run = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "test-kit.py"), "--manifest", manifest,
                          "--version", version, "--time", "315532800", "--tree", ROOT, archive],
                         capture_output=True, text=True)
    return run, archive


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
    version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.MULTILINE).group(1)
    problems = []

    sourced = [c for c in CASES if c[1] is not None]
    with tempfile.TemporaryDirectory(prefix="orvane-test-kit-readme.") as scratch:
        run, archive = kit_of(build, scratch, sourced, version)
        if run.returncode != 0:
            problems.append(f"no kit with {', '.join(c[0] for c in sourced)} added: {run.stderr.strip()}")
        else:
            with zipfile.ZipFile(archive) as z:
                read = {n: z.read(n).decode("utf-8").replace("\r\n", "\n") for n in
                        ("README-tests.txt", "run-tests.cmd", "SHA256SUMS", "THIRD-PARTY-NOTICES.txt")}
            for name, _, line in sourced:
                if line + "\n" not in read["README-tests.txt"]:
                    entry = re.search(rf"^  {name}\.exe  .*(\n      .*)*", read["README-tests.txt"], re.MULTILINE)
                    problems.append(f"{name}: README-tests.txt has {entry.group(0) if entry else 'no line'!r}, "
                                    f"not {line!r}")
                if f'set "name={name}"\nset "program={name}.exe"\n' not in read["run-tests.cmd"]:
                    problems.append(f"{name}: run-tests.cmd does not run it")
                if not re.search(rf"^[0-9a-f]{{64}}  {name}\.exe$", read["SHA256SUMS"], re.MULTILINE):
                    problems.append(f"{name}: not in SHA256SUMS")
                if f"{name}.exe" not in read["THIRD-PARTY-NOTICES.txt"]:
                    problems.append(f"{name}: not in THIRD-PARTY-NOTICES.txt")
    for name, source, words in [c for c in CASES if c[1] is None]:
        with tempfile.TemporaryDirectory(prefix="orvane-test-kit-readme.") as scratch:
            run, archive = kit_of(build, scratch, [(name, source, words)], version)
            if run.returncode == 0 or words not in run.stderr or os.path.exists(archive):
                problems.append(f"{name}, with no source: exit code {run.returncode}, {run.stderr.strip()!r}, "
                                f"not a failure saying {words!r} and no archive")
    for p in problems:
        print(f"test kit readme: {p}")
    if problems:
        print("test kit readme: FAILED")
        return 1
    print("test kit readme: programs new to the kit listed from their sources, "
          "one without a source refused: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
