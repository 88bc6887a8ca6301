#!/usr/bin/python3
"""check-windows-versions.py [--dll FILE]... [--exe FILE]... [--imports LIST]

Checks that the 32-bit Windows images of the release load on the Windows versions they are
meant for, from what the file itself asks of the loader:

  the plug-in DLL   must load on Windows XP SP3: its optional header's OS version and
                    subsystem version are at most 5.1, and every function it imports, by
                    DLL and name, is in the list's [dll] section (an import by ordinal
                    cannot be checked, and fails)
  a program         its minimum Windows is stated, from its imports: the latest Windows
                    that the list's [later] section gives for any of them, XP SP3 when all
                    are in its [dll] or [tool] sections, unknown when one is in none. Only a
                    minimum later than Vista is a failure

The list (LIST, scripts/windows-xp-sp3-imports.txt by default) says where its facts come
from. Runs with Debian's python3, which has python3-pefile. Every failure is one line naming
the file and what fails; when every file passes, the last line says so and the exit status
is 0, otherwise it is 1.
"""
import argparse
import os
import sys

import pefile

PROGRAM = "check-windows-versions"
DEFAULT_LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows-xp-sp3-imports.txt")

# The Windows versions the list names, oldest first. XP SP3 is the oldest the host runs on;
# 5.1 is its version number in an image's header.
OLDEST = "XP SP3"
WINDOWS_ORDER = [OLDEST, "Vista", "7", "8", "8.1", "10", "11"]
HIGHEST_DLL_VERSION = (5, 1)
# The most a program may need: the tool imports GetTickCount64 and the slim reader/writer
# lock's functions, which came with Vista.
LATEST_PROGRAM_MINIMUM = "Vista"


def read_list(path):
    """{section: {(dll lower-cased, function): Windows version or None}} from the list file."""
    sections = {"dll": {}, "tool": {}, "later": {}}
    section = None
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                if section not in sections:
                    raise ValueError(f"{path}:{number}: unknown section {line}")
                continue
            fields = line.split()
            wanted = 3 if section == "later" else 2
            if section is None or len(fields) != wanted:
                raise ValueError(f"{path}:{number}: expected {wanted} fields in a section, got: {line}")
            if section == "later" and fields[2] not in WINDOWS_ORDER:
                raise ValueError(f"{path}:{number}: unknown Windows version {fields[2]}")
            sections[section][(fields[0].lower(), fields[1])] = fields[2] if section == "later" else None
    return sections


def imports_of(pe):
    """[(DLL name as written, function name or None when by ordinal, ordinal)] of the image,
    delay-loaded imports included."""
    found = []
    for directory in ("DIRECTORY_ENTRY_IMPORT", "DIRECTORY_ENTRY_DELAY_IMPORT"):
        for entry in getattr(pe, directory, []):
            dll = entry.dll.decode("ascii", "replace")
            for symbol in entry.imports:
                name = symbol.name.decode("ascii", "replace") if symbol.name else None
                found.append((dll, name, symbol.ordinal))
    return found


def what(dll, name, ordinal):
    return f"{dll} {name}" if name is not None else f"{dll} ordinal {ordinal}"


def open_image(path):
    """(pefile.PE or None, [(field, what is wrong)])."""
    try:
        return pefile.PE(path), []
    except (OSError, pefile.PEFormatError) as error:
        return None, [("PE image", f"cannot be read as one: {error}")]


def check_dll(path, known):
    """[(field, what is wrong)] for the plug-in DLL: empty when it loads on XP SP3."""
    pe, failures = open_image(path)
    if pe is None:
        return failures
    header = pe.OPTIONAL_HEADER
    for field, version in (
            ("OS version", (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion)),
            ("subsystem version", (header.MajorSubsystemVersion, header.MinorSubsystemVersion))):
        if version > HIGHEST_DLL_VERSION:
            failures.append((field, f"{version[0]}.{version[1]}, above 5.1 (Windows XP)"))
    for dll, name, ordinal in imports_of(pe):
        if name is None:
            failures.append(("import", f"{what(dll, name, ordinal)}: by ordinal, which no list can vouch for"))
        elif (dll.lower(), name) not in known["dll"]:
            later = known["later"].get((dll.lower(), name))
            needs = f" (needs Windows {later})" if later else ""
            failures.append(("import", f"{dll} {name}: not among the Windows XP SP3 functions the DLL may import{needs}"))
    return failures


def program_minimum(path, known):
    """(minimum Windows or None when unknown, the imports that set it, [(field, what is wrong)])."""
    pe, failures = open_image(path)
    if pe is None:
        return None, [], failures
    minimum, because, unknown = OLDEST, [], []
    for dll, name, ordinal in imports_of(pe):
        key = (dll.lower(), name)
        if name is not None and (key in known["dll"] or key in known["tool"]):
            continue
        later = known["later"].get(key) if name is not None else None
        if later is None:
            unknown.append(what(dll, name, ordinal))
        elif WINDOWS_ORDER.index(later) > WINDOWS_ORDER.index(minimum):
            minimum, because = later, [what(dll, name, ordinal)]
        elif later == minimum:
            because.append(what(dll, name, ordinal))
    if WINDOWS_ORDER.index(minimum) > WINDOWS_ORDER.index(LATEST_PROGRAM_MINIMUM):
        failures.append(("minimum Windows", f"{minimum} ({', '.join(because)}), later than {LATEST_PROGRAM_MINIMUM}"))
    if unknown:
        return None, unknown, failures
    return minimum, because, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 2)[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dll", action="append", default=[], help="the plug-in DLL")
    parser.add_argument("--exe", action="append", default=[], help="a program shipped with it")
    parser.add_argument("--imports", default=DEFAULT_LIST, help="the list of known imports")
    args = parser.parse_args()
    if not args.dll and not args.exe:
        parser.error("name at least one file (--dll or --exe)")
    try:
        known = read_list(args.imports)
    except (OSError, ValueError) as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1

    failed = False
    for path in args.dll:
        failures = check_dll(path, known)
        for field, detail in failures:
            print(f"{PROGRAM}: {path}: {field}: {detail}", file=sys.stderr)
        if failures:
            failed = True
        else:
            print(f"{PROGRAM}: {os.path.basename(path)}: loads on Windows {OLDEST} and later"
                  " (OS and subsystem version at most 5.1, every import in the list)")
    for path in args.exe:
        minimum, because, failures = program_minimum(path, known)
        for field, detail in failures:
            print(f"{PROGRAM}: {path}: {field}: {detail}", file=sys.stderr)
        if failures:
            failed = True
        elif minimum is None:
            print(f"{PROGRAM}: {os.path.basename(path)}: minimum Windows unknown"
                  f" (not in the list: {', '.join(because)})")
        else:
            reason = f" ({', '.join(because)})" if because else ""
            print(f"{PROGRAM}: {os.path.basename(path)}: minimum Windows {minimum}{reason}")
    if failed:
        return 1
    print(f"{PROGRAM}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
