#!/usr/bin/env python3
"""Checks of the built 32-bit plug-in DLL, read with objdump and the linker map.

The DLL cannot be loaded on the build machine, so what the host and the Windows loader
depend on is read from the file itself. One check per run; exit status 0 means it held.
"""
import argparse
import os
import re
import struct
import subprocess
import sys

EXPORT_NAME = "OrvanePackex"
EXPORT_ARGUMENT_BYTES = 16
DLL_MAIN_ARGUMENT_BYTES = 12

# The system libraries the plug-in needs, and no others: the host loads it as a single
# file, and each further DLL is one more thing brought into the host's process.
SYSTEM_DLLS = {"kernel32.dll", "iphlpapi.dll", "msvcrt.dll"}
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
        self.members = []   # archive members the link took, as "archive(member)"
        output = None
        pending = None
        in_members = False
        with open(path, encoding="utf-8", errors="replace") as handle:
            for line in handle:
                line = line.rstrip("\n")
                if line.startswith("Archive member included"):
                    in_members = True
                    continue
                if in_members:
                    if line.startswith(("Discarded input sections", "Memory Configuration")):
                        in_members = False
                    elif line and not line[0].isspace():
                        self.members.append(line.strip())
                    continue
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

    def section(self, name):
        """The input section called `name`, which must be linked exactly once."""
        found = [s for s in self.sections if s[1] == name and s[3] > 0]
        expect(len(found) == 1, f"the map has {len(found)} input sections {name}, not one")
        return found[0]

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
        expect(lower in SYSTEM_DLLS, f"imports {name}; only KERNEL32, msvcrt and IPHLPAPI are allowed")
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
    # Nothing in the DLL registers an exception handler, and it has no SafeSEH table.
    expect(value & 0x0400, "NO_SEH is not set")
    # A movable image is only movable if it carries its relocations.
    _, reloc_size = dll.data_directory(5)
    expect(reloc_size > 0, "DYNAMIC_BASE without a base relocation table")
    # HIGH_ENTROPY_VA (0x0020) belongs to 64-bit images only; it has no meaning here.
    return f"DllCharacteristics {value:#06x}: DYNAMIC_BASE, NX_COMPAT, NO_SEH, {reloc_size} bytes of relocations"


def calls_in(instructions):
    """[(va, target)] of every call: an address for a direct call, '*address' through memory."""
    out = []
    for va, mnemonic, operands in instructions:
        if mnemonic.startswith("call"):
            match = re.match(r"\*?(?:0x)?([0-9a-f]+)", operands)
            if match is None:
                raise CheckFailed(f"a call the checks cannot follow at {va:#x}: call {operands}")
            out.append((va, ("*" if operands.startswith("*") else "") + match.group(1)))
    return out


def function_code(dll, name):
    va, section = dll.map.symbol(name)
    return dll.disassemble(va, section[2] + section[3])


def import_slot(dll, name):
    """The address of the import address table entry for `name`, as calls through it read it."""
    va, _ = dll.map.symbol(f"_imp__{name}")
    return f"*{va:x}"


def check_dll_main(dll, args):
    entry = int(dll.field(r"^AddressOfEntryPoint\s+([0-9a-fA-F]+)"), 16) + dll.image_base
    va, section = dll.map.symbol(f"DllMain@{DLL_MAIN_ARGUMENT_BYTES}")
    expect(dll.map.from_our_objects(section) and "dll_main" in section[4],
           f"DllMain comes from {section[4]}, not from the plug-in's own source")
    # The system calls DllMain itself: no start-up code runs before or around it.
    expect(entry == va, f"the entry point {entry:#x} is not DllMain ({va:#x})")
    code = function_code(dll, f"DllMain@{DLL_MAIN_ARGUMENT_BYTES}")
    # Under the loader lock it does one thing per notification: attach takes the TLS index
    # of the host error, detach gives it back; nothing else is called.
    open_va, _ = dll.map.symbol("orvane::OpenHostErrorSlot()")
    close_va, _ = dll.map.symbol("orvane::CloseHostErrorSlot()")
    called = sorted({target for _, target in calls_in(code)})
    expect(called == sorted({f"{open_va:x}", f"{close_va:x}"}),
           f"DllMain calls {called}, not just OpenHostErrorSlot and CloseHostErrorSlot")
    for name, system_call in (("orvane::OpenHostErrorSlot()", "TlsAlloc@0"),
                              ("orvane::CloseHostErrorSlot()", "TlsFree@4")):
        targets = sorted({target for _, target in calls_in(function_code(dll, name))})
        expect(targets == [import_slot(dll, system_call)],
               f"{name} calls {targets}, not only {system_call.split('@')[0]}")
    # It reports success on every path: each return pops the 12 bytes of arguments, and the
    # last value put into %eax before it is 1.
    rets = [i for i, (_, mnemonic, _) in enumerate(code) if mnemonic in ("ret", "retl")]
    expect(rets, "DllMain has no return")
    for i in rets:
        expect(code[i][2] == f"${DLL_MAIN_ARGUMENT_BYTES:#x}",
               f"DllMain returns with 'ret {code[i][2]}', not 'ret ${DLL_MAIN_ARGUMENT_BYTES:#x}'")
        writes = [(m, o) for _, m, o in code[:i] if o.endswith(",%eax") or (m.startswith("call"))]
        expect(writes and writes[-1] == ("mov", "$0x1,%eax"),
               f"DllMain's return at {code[i][0]:#x} does not return TRUE")
    # With no start-up code nothing would run the constructors of global objects, and none
    # may be needed: no input section of any constructor or initialiser table.
    ctors = [s for s in dll.map.sections
             if s[1].startswith((".ctors", ".init_array", ".CRT$XC", ".CRT$XI", ".CRT$XL")) and s[3] > 0]
    expect(not ctors, "load-time constructors or callbacks that nothing would run: "
           + ", ".join(f"{s[1]} from {s[4]}" for s in ctors))
    return ("the entry point is DllMain, which calls OpenHostErrorSlot (TlsAlloc) at attach and "
            "CloseHostErrorSlot (TlsFree) at detach, and returns TRUE; no constructors")


def check_host_error_tls(dll, args):
    # One TLS index whose value is the error itself: a variable of our own that holds the
    # index, and the four calls that take, read, write and give it back.
    # A variable in an anonymous namespace has no symbol in the map, only its own section.
    section = dll.map.section(".data$_ZN6orvane12_GLOBAL__N_16g_slotE")
    va = section[2]
    expect(dll.map.from_our_objects(section) and "host_error_slot" in section[4],
           f"the slot's index comes from {section[4]}")
    expect(section[0] == ".data" and dll.bytes_at(va, 4) == b"\xff\xff\xff\xff",
           "the slot's index does not start as TLS_OUT_OF_INDEXES")
    kernel32 = {name.lower(): functions for name, functions in dll.imports().items()}.get("kernel32.dll", [])
    missing = [f for f in ("TlsAlloc", "TlsFree", "TlsGetValue", "TlsSetValue") if f not in kernel32]
    expect(not missing, "does not import " + ", ".join(missing))
    store = function_code(dll, "orvane::StoreHostError(unsigned short)")
    expect(import_slot(dll, "TlsSetValue@8") in {t for _, t in calls_in(store)},
           "StoreHostError does not call TlsSetValue")
    # No emulated TLS (it allocates per thread and never gives its index back) and no
    # implicit TLS block, which a DLL loaded at run time cannot count on.
    emutls = sorted(name for name in dll.map.symbols if "emutls" in name)
    expect(not emutls, "emulated TLS is linked: " + ", ".join(emutls[:5]))
    tls_inputs = [f"{s[1]} from {s[4]}" for s in dll.map.sections if s[0] == ".tls" and s[3] > 0]
    expect(not tls_inputs, "variables in the implicit TLS block: " + ", ".join(tls_inputs))
    rva, size = dll.data_directory(9)
    expect(size == 0, f"the DLL has a TLS directory ({size} bytes at RVA {rva:#x})")
    text = dll.run("-d", "--no-show-raw-insn", "-j", ".text")
    readers = [line.strip() for line in text.splitlines() if "%fs:" in line]
    expect(not readers, "code reads the thread block through %fs: " + "; ".join(readers[:3]))
    return ("LastHostError is the value of one TLS index (TlsAlloc, TlsGetValue, TlsSetValue, "
            "TlsFree); no emulated TLS, no TLS directory, no %fs access")


# Archives whose members may be linked: the system's import libraries, and libgcc for the
# helpers the compiler calls (none of its members brings an unwinder).
ALLOWED_ARCHIVES = {"libkernel32.a", "libmsvcrt.a", "libiphlpapi.a", "libgcc.a"}
# What would mean a C++ runtime in the host's process: exceptions and their unwinder, the
# runtime's thread layer, its start-up code asking for libgcc_s_dw2-1.dll.
RUNTIME_SYMBOLS = re.compile(
    r"__cxa_|_Unwind_|__gxx_personality|__gcc_personality|__register_frame|__deregister_frame|"
    r"__gcc_register_frame|emutls|pthread|__mingw_|_pei386_runtime_relocator|DllMainCRTStartup|"
    r"std::__throw_|__gnu_cxx::|std::terminate|__cxxabiv1|typeinfo|vtable for")


def check_no_runtime(dll, args):
    foreign = [m for m in dll.map.members
               if re.search(r"([^/()]+\.a)\(", m) is None
               or re.search(r"([^/()]+\.a)\(", m).group(1) not in ALLOWED_ARCHIVES]
    expect(not foreign, "archive members from outside the system's import libraries and libgcc: "
           + ", ".join(foreign[:5]))
    gcc_members = sorted({re.search(r"\(([^)]+)\)$", m).group(1) for m in dll.map.members
                          if "libgcc.a(" in m})
    inputs = sorted({s[4] for s in dll.map.sections if s[3] > 0})
    strangers = [f for f in inputs
                 if not (f.startswith("CMakeFiles/") or f == "dll stuff" or f == "linker stubs"
                         or re.search(r"/lib(kernel32|msvcrt|iphlpapi|gcc)\.a\(", f))]
    expect(not strangers, "code or data from " + ", ".join(strangers[:5]))
    names = sorted(name for name in dll.map.symbols if RUNTIME_SYMBOLS.search(name))
    expect(not names, "the C++ runtime is linked: " + ", ".join(names[:8]))
    # Nothing asks whether another runtime is in the process, or loads one.
    imported = [f for functions in dll.imports().values() for f in functions]
    asking = [f for f in imported if f.startswith(("GetModuleHandle", "LoadLibrary", "GetProcAddress"))]
    expect(not asking, "imports " + ", ".join(asking))
    expect(not [s for s in dll.map.sections if s[1].startswith(".eh_frame") and s[3] > 0],
           "the DLL carries unwind tables")
    helpers = ", ".join(gcc_members) if gcc_members else "none"
    return (f"only our objects and the system's import libraries (libgcc helpers: {helpers}); "
            "no unwinder, __cxa_*, emulated TLS, winpthreads or start-up code")


def check_size(dll, args):
    size = os.path.getsize(dll.path)
    expect("HAS_SYMS" not in dll.file_header, "the DLL still carries its symbol table")
    expect(size <= args.max_bytes, f"{size} bytes, more than {args.max_bytes}")
    return f"{size} bytes stripped, at most {args.max_bytes}"


CHECKS = {
    "format": check_format,
    "exports": check_exports,
    "imports": check_imports,
    "stdcall_export": check_stdcall_export,
    "version_resource": check_version_resource,
    "dll_characteristics": check_dll_characteristics,
    "dll_main": check_dll_main,
    "host_error_tls": check_host_error_tls,
    "no_runtime": check_no_runtime,
    "size": check_size,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--map", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--product", required=True)
    parser.add_argument("--max-bytes", type=int, default=48 * 1024)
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
