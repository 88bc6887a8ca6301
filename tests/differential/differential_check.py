#!/usr/bin/env python3
"""Holds the release DLL to the sanitized shared object, chain by chain.

Both differential runners run the command on the same adapter machines, side by side: the
i386 one on the shared object through scripts/run-i386 (ASan and UBSan; natively, or under
qemu-i386 where the kernel runs no 32-bit code), the Windows one on the
release DLL (or a copy of it, --dll) under Wine. Every chain's line (queries, adapters
listed, text result, digest of the four lists) must be the same on both, and neither run may
leave a fault. On a difference the first chain that differs is named, with both lines, and
both runners run again up to it to show its lists in full; the first entry that differs is
printed and the whole lists are left in the work folder. Long runs go in batches of BATCH
chains, each a new pair of processes; a line's chain number counts from its batch's first
seed, the report's from FIRST_SEED.

Usage: differential_check.py I386_RUNNER WINE WINE_RUNNER WORK FIRST_SEED COUNT [--dll FILE]
Exit status 0 when every chain agrees ("differential: ... passed"), 1 otherwise.
"""
import argparse
import os
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RUN_I386 = os.path.join(ROOT, "scripts", "run-i386")
CLOSING = "differential runner: "
# Chains per runner process. Under qemu-i386, ASan's large blocks are mapped ever higher in
# the address space, and after some 17,000 chains one fell outside its shadow and ended the
# run; a batch is a new process on both sides alike, which compares as well.
BATCH = 5000


def fail(message):
    print("differential: " + message)
    print("differential: FAILED")
    sys.exit(1)


class Run:
    """One runner started in the background: its output lines, status and time."""

    def __init__(self, name, command, out_path):
        self.name = name
        self.out_path = out_path
        self.started = time.monotonic()
        self.seconds = None
        self.status = None
        env = dict(os.environ)
        # As for the fuzzers: ASan's default quarantine of freed blocks outgrows what the
        # emulated address space can map within a few hundred chains. (The leak checker is
        # run-i386's to set, by the mode.)
        asan = env.get("ASAN_OPTIONS", "")
        if "quarantine_size_mb" not in asan:
            asan += (":" if asan else "") + "quarantine_size_mb=16"
        env["ASAN_OPTIONS"] = asan
        with open(out_path, "wb") as out, open(out_path + ".err", "wb") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        self.thread = threading.Thread(target=self._wait)
        self.thread.start()

    def _wait(self):
        self.status = self.process.wait()
        self.seconds = time.monotonic() - self.started

    def finish(self):
        self.thread.join()
        with open(self.out_path, "rb") as f:
            text = f.read().decode("utf-8", "replace").replace("\r", "")
        self.lines = text.splitlines()
        return self

    def faults(self):
        return [line for line in self.lines if ": FAULT " in line]

    def chain_lines(self):
        return [line for line in self.lines if line.startswith("chain ") and ": FAULT " not in line]

    def problems(self):
        """Why this run cannot be compared: faults it left, or no closing line."""
        faults = self.faults()
        if faults:
            return "%s: %d fault lines, the first: %s" % (self.name, len(faults), faults[0])
        if not self.lines or not self.lines[-1].startswith(CLOSING):
            with open(self.out_path + ".err", "rb") as f:
                err = f.read().decode("utf-8", "replace").strip().splitlines()
            last = self.lines[-1] if self.lines else "(nothing)"
            return "%s: ended with status %s before its closing line; last line: %s; stderr: %s" % (
                self.name, self.status, last, " / ".join(err[-5:]) or "(nothing)")
        return None


def first_entry_difference(a, b):
    """The first list entry that differs between two 'lists:' lines, as (where, a, b)."""
    names = ["MAC", "type", "description", "friendly name"]
    lists_a = a.split(" | ")
    lists_b = b.split(" | ")
    for n in range(min(len(lists_a), len(lists_b))):
        entries_a = lists_a[n].split(",")
        entries_b = lists_b[n].split(",")
        for i in range(max(len(entries_a), len(entries_b))):
            ea = entries_a[i] if i < len(entries_a) else "(none)"
            eb = entries_b[i] if i < len(entries_b) else "(none)"
            if ea != eb:
                return "%s list, element %d" % (names[n] if n < len(names) else "list %d" % n, i), ea, eb
    return "the lists' count", str(len(lists_a)), str(len(lists_b))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("i386_runner")
    parser.add_argument("wine")
    parser.add_argument("wine_runner")
    parser.add_argument("work")
    parser.add_argument("first", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("--dll", help="a DLL to hold to the shared object instead of the release DLL")
    args = parser.parse_args()

    if not os.access(args.i386_runner, os.X_OK):
        fail("no i386 runner at %s: build the linux-i386 preset first (target differential_runner)"
             % args.i386_runner)
    os.makedirs(args.work, exist_ok=True)
    plugin = ["--plugin", args.dll] if args.dll else []
    dll_name = "DLL " + os.path.basename(args.dll) if args.dll else "release DLL"

    def start(first, count, extra, suffix):
        tail = [str(first), str(count)]
        so = Run("shared object", [RUN_I386, args.i386_runner] + extra + tail,
                 os.path.join(args.work, "shared-object" + suffix + ".txt"))
        dll = Run(dll_name, [args.wine, args.wine_runner] + plugin + extra + tail,
                  os.path.join(args.work, "dll" + suffix + ".txt"))
        return so.finish(), dll.finish()

    began = time.monotonic()
    so_seconds = dll_seconds = 0.0
    for batch_start in range(0, args.count, BATCH):
        first = args.first + batch_start
        count = min(BATCH, args.count - batch_start)
        suffix = "" if args.count <= BATCH else "-from-%d" % first
        for attempt in (1, 2):
            so, dll = start(first, count, [], suffix)
            so_seconds += so.seconds
            dll_seconds += dll.seconds
            problems = [p for p in (so.problems(), dll.problems()) if p]
            # A runner that ended early without a fault line of its own may have been ended
            # from outside (another program that stops the Wine session): once more, and a
            # crash of its own comes back, since every run of a batch is the same.
            if problems and attempt == 1 and not any(run.faults() for run in (so, dll)):
                print("differential: chains from seed %d: %s; running them once more" % (first, "; ".join(problems)))
                continue
            break
        for problem in problems:
            fail(problem)
        a, b = so.chain_lines(), dll.chain_lines()
        differing = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), None)
        if differing is None and len(a) == len(b) == count:
            continue
        if differing is None:
            fail("the runners printed %d and %d chain lines for the %d chains from seed %d"
                 % (len(a), len(b), count, first))
        report_difference(start, first, batch_start, differing, a[differing], b[differing], dll_name)

    print("differential: %d chains from seed %d: shared object %.1f s, %s %.1f s, %.1f s wall"
          % (args.count, args.first, so_seconds, dll_name, dll_seconds, time.monotonic() - began))
    print("differential: %d chains from seed %d identical on the shared object and the %s: passed"
          % (args.count, args.first, dll_name))
    return 0


def report_difference(start, first, batch_start, differing, line_a, line_b, dll_name):
    seed = first + differing
    print("differential: first difference at chain %d, seed %d" % (batch_start + differing, seed))
    print("  shared object: " + line_a)
    print("  %s: %s" % (dll_name, line_b))
    # Again from the batch's first chain up to that one, in the same order, so that the
    # plug-ins' remembered query sizes are as they were, with its lists in full.
    so, dll = start(first, differing + 1, ["--show", str(differing)], "-seed-%d" % seed)
    prefix = "chain %d seed %d: " % (differing, seed)
    shown = []
    for run in (so, dll):
        found = {key: line[len(prefix) + len(key) + 2:] for line in run.lines for key in ("machine", "lists")
                 if line.startswith(prefix + key + ": ")}
        shown.append(found)
    if "machine" in shown[0]:
        print("  machine: " + shown[0]["machine"])
    if "lists" in shown[0] and "lists" in shown[1]:
        where, ea, eb = first_entry_difference(shown[0]["lists"], shown[1]["lists"])
        print("  first differing entry: %s" % where)
        print("    shared object: %s" % ea[:400])
        print("    %s: %s" % (dll_name, eb[:400]))
        print("  full lists: %s, %s" % (so.out_path, dll.out_path))
    fail("the shared object and the %s differ from chain %d (seed %d) on"
         % (dll_name, batch_start + differing, seed))


if __name__ == "__main__":
    sys.exit(main())
