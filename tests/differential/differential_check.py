#!/usr/bin/env python3
"""Holds the release DLL to the sanitized shared object, chain by chain.

Both differential runners run the command on the same adapter machines, side by side: the
i386 one on the shared object under qemu-i386 (ASan and UBSan), the Windows one on the
release DLL (or a copy of it, --dll) under Wine. Every chain's line (queries, adapters
listed, text result, digest of the four lists) must be the same on both, and neither run may
leave a fault. On a difference the first chain that differs is named, with both lines, and
both runners run again up to it to show its lists in full; the first entry that differs is
printed and the whole lists are left in the work folder.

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
QEMU = os.path.join(ROOT, "scripts", "qemu-i386")
CLOSING = "differential runner: "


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
        # emulated address space can map within a few hundred chains.
        asan = env.get("ASAN_OPTIONS", "detect_leaks=0")
        if "quarantine_size_mb" not in asan:
            asan += ":quarantine_size_mb=16"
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

    def chain_lines(self):
        return [line for line in self.lines if line.startswith("chain ") and ": FAULT " not in line]

    def problems(self):
        """Why this run cannot be compared: faults it left, or no closing line."""
        faults = [line for line in self.lines if ": FAULT " in line]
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

    def start(count, extra, suffix):
        so = Run("shared object", [QEMU, args.i386_runner] + extra + [str(args.first), str(count)],
                 os.path.join(args.work, "shared-object" + suffix + ".txt"))
        dll = Run(dll_name, [args.wine, args.wine_runner] + plugin + extra + [str(args.first), str(count)],
                  os.path.join(args.work, "dll" + suffix + ".txt"))
        return so.finish(), dll.finish()

    began = time.monotonic()
    so, dll = start(args.count, [], "")
    wall = time.monotonic() - began
    times = "shared object %.1f s, %s %.1f s, %.1f s wall" % (so.seconds, dll_name, dll.seconds, wall)
    print("differential: %d chains from seed %d: %s" % (args.count, args.first, times))
    for run in (so, dll):
        problem = run.problems()
        if problem:
            fail(problem)

    a, b = so.chain_lines(), dll.chain_lines()
    differing = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), None)
    if differing is None and len(a) == len(b) == args.count:
        print("differential: %d chains from seed %d identical on the shared object and the %s: passed"
              % (args.count, args.first, dll_name))
        return 0
    if differing is None:
        fail("the runners printed %d and %d chain lines for %d chains" % (len(a), len(b), args.count))

    seed = args.first + differing
    print("differential: first difference at chain %d, seed %d" % (differing, seed))
    print("  shared object: " + a[differing])
    print("  %s: %s" % (dll_name, b[differing]))
    # Again up to that chain, in the same order, so that the plug-ins' remembered query
    # sizes are as they were, with its lists in full.
    so, dll = start(differing + 1, ["--show", str(differing)], "-chain-%d" % differing)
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
    fail("the shared object and the %s differ from chain %d (seed %d) on" % (dll_name, differing, seed))


if __name__ == "__main__":
    sys.exit(main())
