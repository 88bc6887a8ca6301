#!/usr/bin/python3
"""Shows that scripts/check-hardening.py fails on a copy of each shipped file that lacks one
property, naming the file and the property, and passes on the untouched files.

check_hardening_test.py CHECK DLL EXE
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

CHECK, DLL, EXE = sys.argv[1:4]
del sys.argv[1:4]

DIRECTORY_BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]


def clear_flag(flag):
    def patch(pe):
        pe.OPTIONAL_HEADER.DllCharacteristics &= ~flag
    return patch


def drop_relocations(pe):
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY_BASERELOC].VirtualAddress = 0
    pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY_BASERELOC].Size = 0


def add_to_section(name, traits):
    def patch(pe):
        [section] = [s for s in pe.sections if s.Name.rstrip(b"\0") == name]
        section.Characteristics |= traits
    return patch


def rename_string(old, new):
    """Overwrites a NUL-terminated name in place (same length), as a different link would
    have written it."""
    assert len(old) == len(new)

    def patch(pe):
        data = pe.__data__
        at = bytes(data).find(old + b"\0")
        assert at >= 0, f"{old!r} not in the image"
        pe.set_bytes_at_offset(at, new)
    return patch


def import_of_non_system_dll(pe):
    # msvcrt.dll's name swapped for the toolchain's C++ runtime's (same length).
    [entry] = [e for e in pe.DIRECTORY_ENTRY_IMPORT if e.dll.lower() == b"msvcrt.dll"]
    pe.set_bytes_at_rva(entry.struct.Name, b"libstdc6.d")


def truncate(path):
    with open(path, "r+b") as f:
        f.truncate(512)


# (what the copy lacks, the files it applies to, the patch, the property the check must name)
BROKEN_COPIES = [
    ("DYNAMIC_BASE cleared", (DLL, EXE), clear_flag(0x0040), "DYNAMIC_BASE"),
    ("relocation directory removed", (DLL, EXE), drop_relocations, "DYNAMIC_BASE"),
    ("NX_COMPAT cleared", (DLL, EXE), clear_flag(0x0100), "NX_COMPAT"),
    ("NO_SEH cleared", (DLL, EXE), clear_flag(0x0400), "NO_SEH"),
    ("code section made writable", (DLL, EXE), add_to_section(b".text", 0x80000000), "no W+X section"),
    ("data section made executable", (DLL, EXE), add_to_section(b".data", 0x20000000), "no W+X section"),
    ("data section made shared", (DLL, EXE), add_to_section(b".data", 0x10000000), "no shared writable section"),
    ("msvcrt.dll import renamed to a non-system DLL", (DLL, EXE), import_of_non_system_dll, "system imports"),
    ("export renamed", (DLL,), rename_string(b"OrvanePackex", b"OrvanePackEx"), "one export"),
]


def run_check(path):
    flag = "--dll" if path.endswith(".dll") else "--exe"
    return subprocess.run([sys.executable, CHECK, flag, path], capture_output=True, text=True)


class ShippedFiles(unittest.TestCase):
    def test_both_files_pass(self):
        for path in (DLL, EXE):
            with self.subTest(file=os.path.basename(path)):
                run = run_check(path)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")


class BrokenCopies(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="check-hardening-")
        self.addCleanup(shutil.rmtree, self.folder)

    def broken_copy(self, original, patch):
        copy = os.path.join(self.folder, os.path.basename(original))
        pe = pefile.PE(original)
        patch(pe)
        pe.write(filename=copy)
        pe.close()
        return copy

    def assert_fails_naming(self, copy, prop):
        run = run_check(copy)
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        lines = run.stderr.splitlines()
        self.assertTrue(lines, "no failure printed")
        # Every line names the file, and exactly one property failed: the one taken away.
        for line in lines:
            self.assertTrue(line.startswith(f"check-hardening: {copy}: {prop}: "), line)

    def test_each_lacking_property_fails_naming_file_and_property(self):
        for what, files, patch, prop in BROKEN_COPIES:
            for original in files:
                with self.subTest(copy=f"{os.path.basename(original)}, {what}"):
                    self.assert_fails_naming(self.broken_copy(original, patch), prop)

    def test_a_file_that_is_no_image_fails_naming_it(self):
        for original in (DLL, EXE):
            with self.subTest(file=os.path.basename(original)):
                copy = os.path.join(self.folder, os.path.basename(original))
                shutil.copyfile(original, copy)
                truncate(copy)
                self.assert_fails_naming(copy, "PE image")


if __name__ == "__main__":
    unittest.main(verbosity=2)
