#!/usr/bin/env python3
"""Holds the PE loader against Wine: runs tests/peloader/loader_facts.cpp as the i386 Linux
build (the facts DLL through the loader) and as the Windows build under Wine (the same DLL
through LoadLibrary), and compares their "name: value" lines.

usage: loader_against_wine.py --loader EMULATOR LOADER_FACTS --wine WINE32 FACTS_EXE --dll FACTS_DLL

Every fact must be the same on both, except the differences listed below, which are the
README's rows "Where the loader differs from Windows" and "Where the stubs differ from
Windows", as measured under Wine. A listed difference that is no longer seen fails too, so
that the README cannot keep a row that stopped being true. The questions that stop the
loader's process are asked one per run: the loader must stop saying why, Wine must answer.
"""
import argparse
import re
import subprocess
import sys

ABSENT = "(no such line)"

# fact -> (the loader's value, Wine's value, the README row)
KNOWN_DIFFERENCES = {
    "notify.thread_older_than_the_load_calls":
        ("T2E2", "none", "thread attach: sent on a thread's first call, also to a thread older than the load"),
    "notify.new_thread_that_never_calls_ends":
        ("none", "T2E2T3E3", "thread attach: a thread that never calls into the DLL is never announced"),
    "notify.process_exit.report_1":
        (ABSENT, "T0nE0p", "detach: nothing is sent when the process ends"),
    "semaphore.release_zero":
        ("0 error 87", "1 error 0", "events, semaphores: a release count of 0 fails (Wine accepts it)"),
    "tls.value_in_teb_slots_at_0xe10":
        ("no", "yes", "TlsAlloc and friends: the values live in the loader's thread record, not in the TEB"),
    "critical_section.entered":
        ("LockCount -1 RecursionCount 1 OwningThread this thread",
         "LockCount 0 RecursionCount 1 OwningThread this thread", "critical sections: LockCount always reads -1"),
    "critical_section.entered_twice":
        ("LockCount -1 RecursionCount 2 OwningThread this thread",
         "LockCount 1 RecursionCount 2 OwningThread this thread", "critical sections: LockCount always reads -1"),
    "critical_section.left_once":
        ("LockCount -1 RecursionCount 1 OwningThread this thread",
         "LockCount 0 RecursionCount 1 OwningThread this thread", "critical sections: LockCount always reads -1"),
    "malloc.alignment":
        ("16", "8", "malloc and friends: 16-byte blocks (msvcrt: 8)"),
    "utf8.four_byte":
        ("needs 2, writes d83d de00, one unit short 0 error 122",
         "needs 2, writes d83d de00, one unit short 1 error 0",
         "MultiByteToWideChar: a surrogate pair into one unit fails (Wine writes one unit)"),
    "utf8.overlong_three_byte":
        ("needs 3, writes fffd fffd fffd, one unit short 0 error 122",
         "needs 2, writes fffd fffd, one unit short 0 error 122",
         "MultiByteToWideChar: one U+FFFD per byte of some invalid sequences (Wine: fewer)"),
    "utf8.encoded_surrogate":
        ("needs 3, writes fffd fffd fffd, one unit short 0 error 122",
         "needs 2, writes fffd fffd, one unit short 0 error 122",
         "MultiByteToWideChar: one U+FFFD per byte of some invalid sequences (Wine: fewer)"),
    "utf8.above_10ffff":
        ("needs 4, writes fffd fffd fffd fffd, one unit short 0 error 122",
         "needs 3, writes fffd fffd fffd, one unit short 0 error 122",
         "MultiByteToWideChar: one U+FFFD per byte of some invalid sequences (Wine: fewer)"),
}

# question -> (what the loader says on stopping, Wine's line, the README row)
STOPPING = {
    "raise_exception": (
        r"the DLL called KERNEL32\.dll!RaiseException, which the loader binds but does not provide",
        "exception.raised_with_a_vectored_handler: handler saw e0000001, execution continued",
        "exceptions: RaiseException stops; vectored handlers are never called"),
    "write_through_0": (
        r"SEGV on unknown address 0x00000000|Segmentation fault|signal 11",
        "exception.write_through_0_with_a_vectored_handler: handler saw c0000005 (write at 00000000), "
        "execution continued",
        "exceptions: a hardware fault kills the process; vectored handlers are never called"),
    "sleep": (
        r"the DLL called KERNEL32\.dll!Sleep, which the loader binds but does not provide",
        "unprovided.sleep: returned",
        "the other bound names stop the process"),
    "module_handle_null": (
        r"GetModuleHandleA\(NULL\) is not provided",
        "module_handle.null: this program",
        "GetModuleHandleA: NULL stops"),
    "module_handle_kernel32": (
        r"GetModuleHandleA of a system DLL is not provided",
        "module_handle.kernel32.dll: a loaded module",
        "GetModuleHandleA: a system DLL's name stops"),
    "utf8_nul_terminated": (
        r"MultiByteToWideChar of a NUL-terminated source is not provided",
        "utf8.nul_terminated_source: needs 4",
        "MultiByteToWideChar: a NUL-terminated source stops"),
}

problems = []


def problem(text):
    problems.append(text)
    print("  FAIL: " + text)


def run(command, timeout=120):
    done = subprocess.run(command, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace"), done.stderr.decode("utf-8", "replace")


def facts_of(text):
    facts = {}
    for line in text.splitlines():
        name, _, value = line.partition(": ")
        if name in facts:
            problem(f"{name} is printed twice")
        facts[name] = value
    return facts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--loader", nargs=2, required=True, metavar=("EMULATOR", "LOADER_FACTS"))
    parser.add_argument("--wine", nargs=2, required=True, metavar=("WINE32", "FACTS_EXE"))
    parser.add_argument("--dll", required=True)
    args = parser.parse_args()

    runs = {}
    for side, command in (("loader", args.loader), ("Wine", args.wine)):
        rc, out, err = run(command + [args.dll])
        if rc != 0 or "\nend: of the questions\n" not in out:
            print(f"{side}: exit code {rc}\n{out}{err}")
            problem(f"the {side} run did not answer every question")
        runs[side] = facts_of(out)
    loader, wine = runs["loader"], runs["Wine"]
    if problems:
        return 1

    print("Facts, the loader's value against Wine's:")
    same = 0
    for name in list(loader) + [n for n in wine if n not in loader]:
        mine, theirs = loader.get(name, ABSENT), wine.get(name, ABSENT)
        known = KNOWN_DIFFERENCES.get(name)
        if mine == theirs:
            same += 1
            print(f"  same       {name}: {mine}")
            if known:
                problem(f"{name}: listed as a difference ({known[2]}), but both say {mine!r}")
        elif known and (mine, theirs) == known[:2]:
            print(f"  known      {name}: loader {mine} | Wine {theirs}\n"
                  f"             ({known[2]})")
        else:
            problem(f"{name}: loader {mine!r}, Wine {theirs!r}" +
                    (f"; listed as loader {known[0]!r}, Wine {known[1]!r}" if known else ""))
    for name in KNOWN_DIFFERENCES:
        if name not in loader and name not in wine:
            problem(f"{name}: listed as a difference, but neither side prints it")

    print("Questions that stop the loader:")
    for question, (stop, answer, row) in STOPPING.items():
        rc, out, err = run(args.loader + [args.dll, question])
        if rc == 0 or not re.search(stop, err):
            problem(f"{question}: the loader exited {rc} without saying /{stop}/:\n{out}{err}")
        rc, out, err = run(args.wine + [args.dll, question])
        if rc != 0 or out.strip() != answer:
            problem(f"{question}: Wine exited {rc} with {out.strip()!r}, expected {answer!r}\n{err}")
        print(f"  known      {question}: the loader stops | Wine: {answer}\n             ({row})")

    print(f"{same} facts the same, {len(KNOWN_DIFFERENCES)} listed differences and {len(STOPPING)} stops "
          f"checked, {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
