#!/usr/bin/python3
"""check-hardening.py [--dll FILE] [--exe FILE]...

Checks the 32-bit Windows images that ship in the release for the properties that Windows'
own mitigations rely on and that security scanners look for. For every file:

  DYNAMIC_BASE   the loader may place the image anywhere (ASLR), and the image carries the
                 base relocations it needs to be moved; the flag without them is ignored
  NX_COMPAT      the image runs with data execution prevention
  NO_SEH         the image declares that it holds no structured exception handler, so an
                 overwritten exception record elsewhere in the process cannot point into it
                 (a 32-bit image with neither this nor a SafeSEH table can be used that way)
  no W+X section no section is both writable and executable
  no shared writable section   no section that every process loading the image shares
  system imports the image imports only DLLs that every Windows has, so it brings nothing
                 else into the process that loads it
and for the plug-in DLL:
  one export     exactly one export, OrvanePackex, by name

Runs with Debian's python3, which has python3-pefile. Every failure is one line naming the
file and the property; exit status 0 when every property of every file holds, 1 otherwise.
"""
import argparse
import os
import sys

import pefile

EXPORT_NAME = b"OrvanePackex"

# IMAGE_OPTIONAL_HEADER.DllCharacteristics
DYNAMIC_BASE = 0x0040
NX_COMPAT = 0x0100
NO_SEH = 0x0400
# IMAGE_SECTION_HEADER.Characteristics
SCN_MEM_SHARED = 0x10000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000
# Data directory entries
DIRECTORY_BASERELOC = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]
PE32_MAGIC = 0x10B

# DLLs that come with every supported Windows. The release's files need only the first
# three; the rest are here so that an ordinary system dependency is never mistaken for a
# file that would have to ship alongside.
SYSTEM_DLLS = {
    "kernel32.dll", "msvcrt.dll", "iphlpapi.dll", "ntdll.dll", "user32.dll", "gdi32.dll",
    "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "ws2_32.dll", "version.dll",
    "shlwapi.dll", "bcrypt.dll", "crypt32.dll", "secur32.dll", "psapi.dll", "rpcrt4.dll",
    "userenv.dll", "comctl32.dll", "winmm.dll", "setupapi.dll", "netapi32.dll",
}
# The API sets that Windows resolves to its own DLLs.
SYSTEM_DLL_PREFIXES = ("api-ms-win-", "ext-ms-win-")


def is_system_dll(name):
    name = name.lower()
    return name in SYSTEM_DLLS or name.startswith(SYSTEM_DLL_PREFIXES)


def section_name(section):
    return section.Name.rstrip(b"\0").decode("ascii", "replace")


def check_image(path, is_plugin):
    """[(property, what is wrong)] for one file: empty when every property holds."""
    try:
        pe = pefile.PE(path)
    except (OSError, pefile.PEFormatError) as error:
        return [("PE image", f"cannot be read as one: {error}")]
    failures = []
    if pe.OPTIONAL_HEADER.Magic != PE32_MAGIC or pe.FILE_HEADER.Machine != pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]:
        failures.append(("PE image", "not a 32-bit x86 image (PE32, i386)"))
    flags = pe.OPTIONAL_HEADER.DllCharacteristics

    if not flags & DYNAMIC_BASE:
        failures.append(("DYNAMIC_BASE", "not set: the image always loads at its preferred base"))
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIRECTORY_BASERELOC]
    if relocations.Size == 0 or pe.get_section_by_rva(relocations.VirtualAddress) is None:
        failures.append(("DYNAMIC_BASE", "no relocation section: the loader cannot move the image"))
    if not flags & NX_COMPAT:
        failures.append(("NX_COMPAT", "not set"))
    if not flags & NO_SEH:
        failures.append(("NO_SEH", "not set"))

    for section in pe.sections:
        traits = section.Characteristics
        if traits & SCN_MEM_WRITE and traits & SCN_MEM_EXECUTE:
            failures.append(("no W+X section", f"section {section_name(section)} is writable and executable"))
        if traits & SCN_MEM_WRITE and traits & SCN_MEM_SHARED:
            failures.append(("no shared writable section",
                             f"section {section_name(section)} is writable and shared between processes"))

    imported = [entry.dll.decode("ascii", "replace") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    imported += [entry.dll.decode("ascii", "replace") for entry in getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", [])]
    foreign = sorted({name for name in imported if not is_system_dll(name)})
    if foreign:
        failures.append(("system imports", "imports " + ", ".join(foreign) + ", not a system DLL"))

    if is_plugin:
        exports = getattr(pe, "DIRECTORY_ENTRY_EXPORT", None)
        symbols = exports.symbols if exports is not None else []
        names = [s.name.decode("ascii", "replace") if s.name else f"ordinal {s.ordinal}" for s in symbols]
        if [s.name for s in symbols] != [EXPORT_NAME]:
            failures.append(("one export", f"exports {names or 'nothing'}, not just {EXPORT_NAME.decode()}"))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 2)[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dll", action="append", default=[], help="the plug-in DLL")
    parser.add_argument("--exe", action="append", default=[], help="a program shipped with it")
    args = parser.parse_args()
    if not args.dll and not args.exe:
        parser.error("name at least one file (--dll or --exe)")

    failed = False
    for path, is_plugin in [(p, True) for p in args.dll] + [(p, False) for p in args.exe]:
        failures = check_image(path, is_plugin)
        for prop, detail in failures:
            print(f"check-hardening: {path}: {prop}: {detail}", file=sys.stderr)
        if failures:
            failed = True
        else:
            checked = "DYNAMIC_BASE with relocations, NX_COMPAT, NO_SEH, no W+X or shared writable section, system imports"
            print(f"check-hardening: {os.path.basename(path)}: {checked}" + (", one export" if is_plugin else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
