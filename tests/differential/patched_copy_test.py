#!/usr/bin/env python3
"""The differential check can fail: a copy of the release DLL whose "Ethernet" type name has
one byte changed must be reported, naming the first chain that differs.

The copy is written into the build tree under a name of its own, never beside the real DLL.
The first chain that differs must be the first one whose shared-object run listed an
adapter of type 6, and the entry shown must be that type name, spelled both ways.

Usage: patched_copy_test.py RELEASE_DLL WORK I386_RUNNER WINE WINE_RUNNER
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = b"Ethernet"
# Seeds whose first three machines list no Ethernet adapter, so that the chain named is
# not simply the first one run.
FIRST_SEED = 21
CHAINS = 40


def fail(message):
    print("differential patched-copy test: " + message)
    print("differential patched-copy test: FAILED")
    sys.exit(1)


def main():
    dll, work, i386_runner, wine, wine_runner = sys.argv[1:6]
    with open(dll, "rb") as f:
        data = bytearray(f.read())
    found = data.count(NAME)
    if found != 1:
        fail("%r occurs %d times in %s, not once: the byte to change is not known" % (NAME.decode(), found, dll))
    at = data.index(NAME)
    data[at] = ord("F")  # "Fthernet"
    os.makedirs(work, exist_ok=True)
    copy = os.path.join(work, "orvane_adapters_fthernet.dll")
    with open(copy, "wb") as f:
        f.write(data)

    check = subprocess.run(
        [sys.executable, os.path.join(HERE, "differential_check.py"), i386_runner, wine, wine_runner,
         os.path.join(work, "check"), str(FIRST_SEED), str(CHAINS), "--dll", copy],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    report = check.stdout.decode("utf-8", "replace")
    print(report, end="")
    if check.returncode == 0:
        fail("the check passed a DLL whose type name was changed")
    named = re.search(r"^differential: first difference at chain (\d+), seed (\d+)$", report, re.M)
    if not named:
        fail("the check failed without naming the first chain that differs")
    chain = int(named.group(1))

    # The first chain whose lists on the shared object hold the type name.
    shown = subprocess.run(
        [os.path.join(HERE, "..", "..", "scripts", "run-i386"), i386_runner, "--show", "all", str(FIRST_SEED), str(CHAINS)],
        stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    listing = re.findall(r"^chain (\d+) seed \d+: lists: (.*)$", shown, re.M)
    if len(listing) != CHAINS:
        fail("the shared object's runner showed %d chains' lists, not %d" % (len(listing), CHAINS))
    expected = next((int(k) for k, lists in listing if '"Ethernet"' in lists), None)
    if expected is None:
        fail("none of the first %d chains lists an Ethernet adapter: choose more chains" % CHAINS)
    if chain != expected:
        fail("the check named chain %d, but chain %d is the first to list the type name" % (chain, expected))
    if not re.search(r'^    shared object: "Ethernet"$', report, re.M) or not re.search(r': "Fthernet"$', report, re.M):
        fail("the entry shown is not the type name, spelled both ways")
    print("differential patched-copy test: passed (chain %d named, the first to list an Ethernet adapter)" % chain)
    return 0


if __name__ == "__main__":
    sys.exit(main())
