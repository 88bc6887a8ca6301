#!/usr/bin/python3
"""Shows that scripts/check-windows-versions.py fails on a copy of the DLL that asks for a
later Windows than XP SP3, or imports what the list does not hold, with one line naming the
file and the field or import; that it states the tool's minimum, and fails a tool that needs
more than Vista; and that the untouched files pass.

check_windows_versions_test.py CHECK DLL EXE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

CHECK, DLL, EXE = sys.argv[1:4]
del sys.argv[1:4]
PREFIX = "check-windows-versions"
ORDINAL_FLAG_32 = 0x80000000


def set_version(which, major, minor):
    """which: "OperatingSystem" or "Subsystem"."""
    def patch(pe):
        setattr(pe.OPTIONAL_HEADER, f"Major{which}Version", major)
        setattr(pe.OPTIONAL_HEADER, f"Minor{which}Version", minor)
    return patch


def rename_import(old, new):
    """Overwrites an imported function's name in place with another of the same length, as a
    link against that function would have written it."""
    assert len(old) == len(new)

    def patch(pe):
        [symbol] = [s for e in pe.DIRECTORY_ENTRY_IMPORT for s in e.imports if s.name == old]
        pe.set_bytes_at_rva(symbol.hint_name_table_rva + 2, new)
    return patch


def rename_dll(old, new):
    assert len(old) == len(new)

    def patch(pe):
        [entry] = [e for e in pe.DIRECTORY_ENTRY_IMPORT if e.dll == old]
        pe.set_bytes_at_rva(entry.struct.Name, new)
    return patch


def import_by_ordinal(name, ordinal):
    """Turns an import by name into one by ordinal, in the lookup and the address table."""
    def patch(pe):
        [symbol] = [s for e in pe.DIRECTORY_ENTRY_IMPORT for s in e.imports if s.name == name]
        # pefile writes its parsed lookup entry back over the bytes, so that is where it goes.
        symbol.struct_table.AddressOfData = ORDINAL_FLAG_32 | ordinal
        pe.set_dword_at_rva(symbol.address - pe.OPTIONAL_HEADER.ImageBase, ORDINAL_FLAG_32 | ordinal)
    return patch


# (what the copy asks for, the patch, the one failure line after "<prefix>: <copy>: ").
# GetErrorMode (Vista) takes GetLastError's place: same length, and one the list knows to
# be later than XP; _msize is in XP's msvcrt.dll, but not among what the DLL may import.
BROKEN_DLL_COPIES = [
    ("OS version 6.0", set_version("OperatingSystem", 6, 0), "OS version: 6.0, above 5.1 (Windows XP)"),
    ("subsystem version 6.0", set_version("Subsystem", 6, 0), "subsystem version: 6.0, above 5.1 (Windows XP)"),
    ("OS version 5.2", set_version("OperatingSystem", 5, 2), "OS version: 5.2, above 5.1 (Windows XP)"),
    ("GetLastError renamed to GetErrorMode", rename_import(b"GetLastError", b"GetErrorMode"),
     "import: KERNEL32.dll GetErrorMode: not among the Windows XP SP3 functions the DLL may import"
     " (needs Windows Vista)"),
    ("malloc renamed to _msize", rename_import(b"malloc", b"_msize"),
     "import: msvcrt.dll _msize: not among the Windows XP SP3 functions the DLL may import"),
    ("IPHLPAPI.DLL renamed to ADVAPI32.DLL", rename_dll(b"IPHLPAPI.DLL", b"ADVAPI32.DLL"),
     "import: ADVAPI32.DLL GetAdaptersAddresses: not among the Windows XP SP3 functions the DLL may import"),
    ("strlen imported by ordinal", import_by_ordinal(b"strlen", 42),
     "import: msvcrt.dll ordinal 42: by ordinal, which no list can vouch for"),
]

# (what the tool's copy imports, the patch, the exit status, the line it must print). The
# names are of the same length as the ones they replace.
TOOL_COPIES = [
    ("a Windows 7 function", rename_import(b"GetSystemTimeAsFileTime", b"GetActiveProcessorCount"), 1,
     "minimum Windows: 7 (KERNEL32.dll GetActiveProcessorCount), later than Vista"),
    ("a function the list lacks", rename_import(b"_strdup", b"_strrev"), 0,
     "minimum Windows unknown (not in the list: msvcrt.dll _strrev)"),
]


def run_check(path, *more):
    flag = "--dll" if path.endswith(".dll") else "--exe"
    return subprocess.run([sys.executable, CHECK, flag, path, *more], capture_output=True, text=True)


class ShippedFiles(unittest.TestCase):
    def test_the_dll_loads_on_xp_sp3(self):
        run = run_check(DLL)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertIn(f"{PREFIX}: orvane_adapters.dll: loads on Windows XP SP3 and later", run.stdout)

    def test_the_tools_minimum_is_vista_for_its_clock_and_its_slim_lock(self):
        run = run_check(EXE)
        self.assertEqual((run.returncode, run.stderr), (0, ""))
        self.assertEqual(run.stdout.splitlines(), [
            f"{PREFIX}: orvane-adapters.exe: minimum Windows Vista (KERNEL32.dll AcquireSRWLockExclusive, "
            "KERNEL32.dll GetTickCount64, KERNEL32.dll ReleaseSRWLockExclusive)",
            f"{PREFIX}: passed"])


class BrokenCopies(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="check-windows-versions-")
        self.addCleanup(shutil.rmtree, self.folder)

    def copy(self, original, patch):
        copy = os.path.join(self.folder, os.path.basename(original))
        pe = pefile.PE(original)
        patch(pe)
        pe.write(filename=copy)
        pe.close()
        return copy

    def test_each_dll_copy_fails_with_one_line_naming_what_it_asks_for(self):
        for what, patch, line in BROKEN_DLL_COPIES:
            with self.subTest(copy=what):
                copy = self.copy(DLL, patch)
                run = run_check(copy)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(run.stderr.splitlines(), [f"{PREFIX}: {copy}: {line}"])
                self.assertNotIn("passed", run.stdout)

    def test_a_dll_marked_for_xp_itself_passes(self):
        copy = self.copy(DLL, lambda pe: (set_version("OperatingSystem", 5, 1)(pe),
                                          set_version("Subsystem", 5, 1)(pe)))
        run = run_check(copy)
        self.assertEqual((run.returncode, run.stderr), (0, ""))

    def test_the_tools_minimum_follows_its_imports(self):
        for what, patch, status, line in TOOL_COPIES:
            with self.subTest(copy=what):
                copy = self.copy(EXE, patch)
                run = run_check(copy)
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                if status:
                    self.assertEqual(run.stderr.splitlines(), [f"{PREFIX}: {copy}: {line}"])
                else:
                    self.assertIn(f"{PREFIX}: {os.path.basename(copy)}: {line}", run.stdout.splitlines())

    def test_a_list_without_a_name_the_dll_imports_fails_naming_it(self):
        # The list is what vouches for each import: with one line gone, the DLL fails on it.
        with open(os.path.join(os.path.dirname(CHECK), "windows-xp-sp3-imports.txt")) as f:
            text = f.read()
        lacking = re.sub(r"(?m)^kernel32\.dll +TlsFree\n", "", text)
        self.assertNotEqual(lacking, text)
        path = os.path.join(self.folder, "imports.txt")
        with open(path, "w") as f:
            f.write(lacking)
        run = run_check(DLL, "--imports", path)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines(), [
            f"{PREFIX}: {DLL}: import: KERNEL32.dll TlsFree: not among the Windows XP SP3 functions the DLL may import"])


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    if result.wasSuccessful():
        print("check-windows-versions test: passed")
    sys.exit(0 if result.wasSuccessful() else 1)
