#!/usr/bin/env python3
"""Checks of the built 32-bit plug-in DLL, read with objdump and the linker map.

The DLL cannot be loaded on the build machine, so what the host and the Windows loader
depend on is read from the file itself. One check per run; exit status 0 means it held.
"""
import argparse
import re
import struct
import subprocess
import sys

EXPORT_NAME = "OrvanePackex"
EXPORT_ARGUMENT_BYTES = 16
DLL_MAIN_ARGUMENT_BYTES = 12

# Libraries every Windows installation has. Anything else would have to be shipped beside
# the DLL, and the host loads the plug-in as a single file.
SYSTEM_DLLS = {"kernel32.dll", "iphlpapi.dll", "msvcrt.dll", "advapi32.dll", "ws2_32.dll",
               "ntdll.dll", "user32.dll", "shell32.dll"}
SYSTEM_DLL_PATTERNS = [re.compile(r"api-ms-win-[a-z0-9-]+\.dll")]
# The toolchain's own runtime DLLs: their presence means a static link silently failed.
TOOLCHAIN_DLL_PATTERNS = [re.compile(p) for p in
                          (r"libstdc\+\+.*\.dll", r"libgcc_s_.*\.dll", r"libwinpthread.*\.dll",
                           r"libssp.*\.dll", r"libatomic.*\.dll")]


class CheckFailed(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise CheckFailed(message)


class Dll:
    def __init__(self, objdump, path, map_path):
        self.objdump = objdump
        self.path = path
        self.headers = self.run("-p")
        self.file_header = self.run("-f")
        self.map = LinkerMap(map_path)
        self.image_base = int(self.field(r"^ImageBase\s+([0-9a-fA-F]+)"), 16)

    def run(self, *args):
        return subprocess.run([self.objdump, *args, self.path], check=True,
                              capture_output=True, text=True).stdout

    def field(self, pattern):
        match = re.search(pattern, self.headers, re.MULTILINE)
        expect(match is not None, f"objdump -p shows no field matching {pattern!r}")
        return match.group(1)

    def data_directory(self, index):
        match = re.search(rf"^Entry {index:x} ([0-9a-fA-F]+) ([0-9a-fA-F]+) ", self.headers,
                          re.MULTILINE)
        expect(match is not None, f"no data directory entry {index}")
        return int(match.group(1), 16), int(match.group(2), 16)

    def exports(self):
        """(name, rva) for every named export, and the export address table's size."""
        table = self.headers.split("The Export Tables", 1)
        expect(len(table) == 2, "the DLL has no export table")
        text = table[1]
        count = int(re.search(r"Export Address Table\s+([0-9a-fA-F]+)\n", text).group(1), 16)
        rvas = {int(ordinal): int(rva, 16) for ordinal, rva in
                re.findall(r"\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-fA-F]+) Export RVA", text)}
        names_part = text.split("[Ordinal/Name Pointer] Table", 1)[1]
        names = []
        for line in names_part.splitlines()[1:]:
            match = re.match(r"\s*\[\s*(\d+)\] (\S+)$", line)
            if not match:
                break
            names.append((match.group(2), rvas.get(int(match.group(1)))))
        dll_name = re.search(r"^Name\s+[0-9a-fA-F]+ (\S+)", text, re.MULTILINE).group(1)
        return dll_name, count, names

    def imports(self):
        """{dll name: [function names]} from the import tables."""
        result = {}
        current = None
        for line in self.headers.splitlines():
            match = re.match(r"\s*DLL Name: (\S+)", line)
            if match:
                current = match.group(1)
                result[current] = []
                continue
            match = re.match(r"\s*[0-9a-fA-F]+\s+\d+\s+(\S+)", line)
            if current and match:
                result[current].append(match.group(1))
            elif current and not line.strip():
                current = None
        return result

    def disassemble(self, start_va, stop_va):
        """[(va, mnemonic, operands)] for the bytes from start_va up to stop_va."""
        text = self.run("-d", "--no-show-raw-insn", f"--start-address={start_va:#x}",
                        f"--stop-address={stop_va:#x}")
        out = []
        for line in text.splitlines():
            match = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
            if match:
                out.append((int(match.group(1), 16), match.group(2), match.group(3).strip()))
        return out

    def bytes_at(self, va, size):
        text = self.run("-s", f"--start-address={va:#x}", f"--stop-address={va + size:#x}")
        data = bytearray()
        for line in text.splitlines():
            match = re.match(r"\s([0-9a-f]{8}) ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if match:
                data += bytes.fromhex(match.group(2).replace(" ", ""))
        expect(len(data) >= size, f"could not read {size} bytes at {va:#x}")
        return bytes(data[:size])

    def section_bytes(self, name):
        text = self.run("-s", "-j", name)
        data = bytearray()
        for line in text.splitlines():
            match = re.match(r"\s([0-9a-f]{8}) ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if match:
                data += bytes.fromhex(match.group(2).replace(" ", ""))
        return bytes(data)


class LinkerMap:
    """Input sections and symbols of a GNU ld map: where each piece of the DLL came from."""

    def __init__(self, path):
        self.sections = []  # (output-section, input-section, va, size, file)
        self.symbols = {}   # name -> [(va, input section index)]
        output = None
        pending = None
        with open(path, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                line = line.rstrip("\n")
                match = re.match(r"^(\.\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)", line)
                if match:
                    output = match.group(1)
                    continue
                match = re.match(r"^ (\.\S+|\*\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
                if match:
                    self.add_section(output, match.group(1), match.group(2), match.group(3),
                                     match.group(4))
                    pending = None
                    continue
                match = re.match(r"^ (\.\S+)$", line)
                if match:
                    pending = match.group(1)
                    continue
                match = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
                if match and pending:
                    self.add_section(output, pending, match.group(1), match.group(2),
                                     match.group(3))
                    pending = None
                    continue
                pending = None
                match = re.match(r"^\s+0x([0-9a-f]+)\s+([^\s=][^=]*)$", line)
                if match and self.sections and not match.group(2).startswith("0x"):
                    name = match.group(2).strip()
                    self.symbols.setdefault(name, []).append(
                        (int(match.group(1), 16), len(self.sections) - 1))

    def add_section(self, output, name, va, size, origin):
        self.sections.append((output, name, int(va, 16), int(size, 16), origin))

    def symbol(self, name):
        """(va, input section) of a symbol defined exactly once."""
        entries = self.symbols.get(name, [])
        expect(len(entries) == 1, f"the map defines {name} {len(entries)} times, not once")
        va, index = entries[0]
        return va, self.sections[index]

    def from_our_objects(self, section):
        return "orvane_adapters.dir" in section[4]


# The checks -----------------------------------------------------------------------------

def check_format(dll, args):
    expect("file format pei-i386" in dll.file_header, "not a PE image for i386")
    expect(re.search(r"^architecture: i386\b", dll.file_header, re.MULTILINE),
           "machine is not i386")
    expect(dll.field(r"^Magic\s+(\S+)") == "010b", "optional header is not PE32")
    characteristics = dll.headers.split("Time/Date", 1)[0]
    expect(re.search(r"^\s+DLL$", characteristics, re.MULTILINE), "image is not a DLL")
    return "PE32 DLL for i386"


def check_exports(dll, args):
    dll_name, count, names = dll.exports()
    expect(dll_name == "orvane_adapters.dll", f"export directory names {dll_name}")
    expect(count == 1, f"export address table has {count} entries, not 1")
    expect([name for name, _ in names] == [EXPORT_NAME],
           f"exported names are {[name for name, _ in names]}, not [{EXPORT_NAME}]")
    va, section = dll.map.symbol(f"{EXPORT_NAME}@{EXPORT_ARGUMENT_BYTES}")
    expect(dll.map.from_our_objects(section), f"{EXPORT_NAME} comes from {section[4]}")
    rva = names[0][1]
    expect(dll.image_base + rva == va,
           f"the export points at {dll.image_base + rva:#x}, the function is at {va:#x}")
    return f"only {EXPORT_NAME}, undecorated, at RVA {rva:#x}"


def check_imports(dll, args):
    imports = dll.imports()
    expect(imports, "the DLL imports nothing, not even the system calls it needs")
    for name in imports:
        lower = name.lower()
        expect(not any(p.fullmatch(lower) for p in TOOLCHAIN_DLL_PATTERNS),
               f"imports the toolchain runtime {name}")
        expect(lower in SYSTEM_DLLS or any(p.fullmatch(lower) for p in SYSTEM_DLL_PATTERNS),
               f"imports {name}, which is not part of Windows")
    by_lower = {name.lower(): functions for name, functions in imports.items()}
    expect("GetAdaptersAddresses" in by_lower.get("iphlpapi.dll", []),
           "GetAdaptersAddresses is not imported from IPHLPAPI")
    expect("MultiByteToWideChar" in by_lower.get("kernel32.dll", []),
           "MultiByteToWideChar is not imported from KERNEL32")
    return "imports from " + ", ".join(sorted(imports))


def returns_in(instructions):
    return [(va, operands) for va, mnemonic, operands in instructions
            if mnemonic in ("ret", "retl", "lret")]


def check_stdcall_export(dll, args):
    _, _, names = dll.exports()
    start = dll.image_base + names[0][1]
    # From the export's first byte to its first return: the host calls through the
    # export's address, so this is the code it actually runs.
    code = dll.disassemble(start, start + 0x1000)
    rets = returns_in(code)
    expect(rets, "no return found after the export's address")
    expect(rets[0][1] == f"${EXPORT_ARGUMENT_BYTES:#x}",
           f"the export's first return is '{('ret ' + rets[0][1]).strip()}', "
           f"not 'ret ${EXPORT_ARGUMENT_BYTES:#x}'")
    # Every return of the function, not only the first, must pop the arguments.
    _, section = dll.map.symbol(f"{EXPORT_NAME}@{EXPORT_ARGUMENT_BYTES}")
    whole = dll.disassemble(section[2], section[2] + section[3])
    bad = [f"{va:#x}: ret {ops}" for va, ops in returns_in(whole)
           if ops != f"${EXPORT_ARGUMENT_BYTES:#x}"]
    expect(not bad, "returns that do not pop 16 bytes: " + ", ".join(bad))
    return f"every return of the export is 'ret ${EXPORT_ARGUMENT_BYTES:#x}'"


def parse_version_node(data, offset):
    """One VS_VERSIONINFO-style node: (key, value bytes, value is text, children, end)."""
    length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
    expect(length >= 6, f"malformed version resource node at {offset}")
    end = offset + length
    cursor = offset + 6
    key_end = cursor
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[cursor:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if value_type == 1 else value_length
    value = data[cursor:cursor + value_bytes]
    cursor = (cursor + value_bytes + 3) & ~3
    children = []
    while cursor < end:
        child = parse_version_node(data, cursor)
        children.append(child)
        cursor = (child[4] + 3) & ~3
    return key, value, value_type == 1, children, end


def check_version_resource(dll, args):
    rsrc = dll.section_bytes(".rsrc")
    marker = "VS_VERSION_INFO".encode("utf-16-le")
    at = rsrc.find(marker)
    expect(at >= 6, "no VS_VERSION_INFO resource")
    key, fixed, _, children, _ = parse_version_node(rsrc, at - 6)
    expect(len(fixed) == 52, "VS_FIXEDFILEINFO missing")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    expect(signature == 0xFEEF04BD, "VS_FIXEDFILEINFO signature wrong")
    parts = [int(p) for p in args.version.split(".")] + [0, 0, 0]
    wanted_ms = (parts[0] << 16) | parts[1]
    wanted_ls = (parts[2] << 16) | parts[3]
    expect((file_ms, file_ls) == (wanted_ms, wanted_ls),
           f"numeric file version {file_ms >> 16}.{file_ms & 0xffff}.{file_ls >> 16}."
           f"{file_ls & 0xffff}, not {args.version}")
    expect((product_ms, product_ls) == (wanted_ms, wanted_ls), "numeric product version wrong")
    strings = {}
    for child in children:
        if child[0] == "StringFileInfo":
            for table in child[3]:
                for entry in table[3]:
                    strings[entry[0]] = entry[1].decode("utf-16-le").rstrip("\0")
    wanted = {"FileDescription": args.description, "ProductName": args.product,
              "FileVersion": args.version, "ProductVersion": args.version}
    for name, value in wanted.items():
        expect(strings.get(name) == value, f"{name} is {strings.get(name)!r}, not {value!r}")
    return f"version {args.version}, " + ", ".join(f"{k}={v!r}" for k, v in wanted.items())


def check_dll_characteristics(dll, args):
    value = int(dll.field(r"^DllCharacteristics\s+([0-9a-fA-F]+)"), 16)
    expect(value & 0x0040, "DYNAMIC_BASE is not set")
    expect(value & 0x0100, "NX_COMPAT is not set")
    # A movable image is only movable if it carries its relocations.
    _, reloc_size = dll.data_directory(5)
    expect(reloc_size > 0, "DYNAMIC_BASE without a base relocation table")
    # HIGH_ENTROPY_VA (0x0020) belongs to 64-bit images only; it has no meaning here.
    return f"DllCharacteristics {value:#06x}: DYNAMIC_BASE, NX_COMPAT, {reloc_size} bytes of relocations"


def check_dll_main(dll, args):
    va, section = dll.map.symbol(f"DllMain@{DLL_MAIN_ARGUMENT_BYTES}")
    expect(dll.map.from_our_objects(section) and "dll_main" in section[4],
           f"DllMain comes from {section[4]}, not from the plug-in's own source")
    # Padding and an unoptimised build's frame set-up do nothing either.
    idle = {("nop", ""), ("push", "%ebp"), ("mov", "%esp,%ebp"), ("pop", "%ebp"), ("leave", "")}
    code = [(m, o) for _, m, o in dll.disassemble(va, section[2] + section[3])
            if (m, o) not in idle and not m.startswith(("nop", "xchg"))]
    expect(code == [("mov", "$0x1,%eax"), ("ret", f"${DLL_MAIN_ARGUMENT_BYTES:#x}")],
           f"DllMain is {code}, not 'return TRUE'")
    # The loader also runs the constructors of global objects, under its lock, before
    # DllMain; the plug-in's own objects must add none.
    ctors = [s for s in dll.map.sections
             if s[1].startswith((".ctors", ".init_array", ".CRT$XC", ".CRT$XI"))
             and s[3] > 0 and dll.map.from_our_objects(s)]
    expect(not ctors, "the plug-in's objects add load-time constructors: "
           + ", ".join(f"{s[1]} from {s[4]}" for s in ctors))
    entry = int(dll.field(r"^AddressOfEntryPoint\s+([0-9a-fA-F]+)"), 16) + dll.image_base
    crt_entry, _ = dll.map.symbol("DllMainCRTStartup@12")
    expect(entry == crt_entry, "the entry point is not the runtime's DllMainCRTStartup")
    return "DllMain is 'mov $1,%eax; ret $0xc'; no load-time constructors of our own"


def check_host_error_tls(dll, args):
    # The thread_local must be emulated (a control object that TlsAlloc backs on first
    # use), which works in a DLL loaded with LoadLibrary on every Windows version; the
    # implicit TLS block of the image is what older loaders leave unset for such a DLL.
    controls = [name for name in dll.map.symbols if name.startswith("__emutls_v.")
                and "lasthosterror" in name.lower()]
    controls += [s[1] for s in dll.map.sections if s[1].startswith(".data$__emutls_v.")
                 and "lasthosterror" in s[1].lower() and dll.map.from_our_objects(s)]
    expect(controls, "LastHostError's storage is not an emulated-TLS control object")
    expect("___emutls_get_address" in dll.map.symbols or "__emutls_get_address" in dll.map.symbols,
           "__emutls_get_address is not linked")
    # Nothing but the runtime's two boundary markers may sit in the implicit TLS block.
    tls_inputs = [s for s in dll.map.sections if s[0] == ".tls" and s[3] > 0]
    strangers = [f"{s[1]} from {s[4]}" for s in tls_inputs if "tlssup" not in s[4]]
    expect(not strangers, "variables in the implicit TLS block: " + ", ".join(strangers))
    rva, size = dll.data_directory(9)
    summary = "no TLS directory"
    if size:
        start, end, _, callbacks, zero_fill, _ = struct.unpack(
            "<6I", dll.bytes_at(dll.image_base + rva, 24))
        template = dll.bytes_at(start, end - start) if end > start else b""
        expect(zero_fill == 0, f"the implicit TLS block asks for {zero_fill} zero-filled bytes")
        expect(len(template) <= 8 and not any(template),
               f"the implicit TLS template holds {len(template)} bytes of data")
        count = 0
        while struct.unpack("<I", dll.bytes_at(callbacks + 4 * count, 4))[0]:
            count += 1
        summary = (f"TLS directory of the runtime only: {len(template)}-byte empty template, "
                   f"{count} callbacks")
    # No code reads the implicit TLS array (fs:[0x2c]) that such a block would need.
    text = dll.run("-d", "--no-show-raw-insn", "-j", ".text")
    readers = [line.strip() for line in text.splitlines() if "%fs:0x2c" in line]
    expect(not readers, "code reads the implicit TLS array: " + "; ".join(readers[:3]))
    return f"LastHostError is emulated TLS ({controls[0]}); {summary}; no %fs:0x2c access"


CHECKS = {
    "format": check_format,
    "exports": check_exports,
    "imports": check_imports,
    "stdcall_export": check_stdcall_export,
    "version_resource": check_version_resource,
    "dll_characteristics": check_dll_characteristics,
    "dll_main": check_dll_main,
    "host_error_tls": check_host_error_tls,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--product", required=True)
    parser.add_argument("check", choices=sorted(CHECKS) + ["all"])
    args = parser.parse_args()
    dll = Dll(args.objdump, args.dll, args.map)
    failed = 0
    for name in sorted(CHECKS) if args.check == "all" else [args.check]:
        try:
            print(f"{name}: ok: {CHECKS[name](dll, args)}")
        except CheckFailed as failure:
            print(f"{name}: FAILED: {failure}")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
