#!/usr/bin/env python3
"""Writes THIRD-PARTY-NOTICES.txt for the release: the notices of everything that went into
the shipped files from outside this project, found from the build rather than from memory.
The same for the Windows test kit's files (--kit, as scripts/test-kit.py runs it).

What went in is read off the build of the win32 preset:
  - the linker maps of the DLL and the tool: every archive member and object file the linker
    took from outside the build (the C++ runtime, libgcc, winpthreads, mingw-w64's start-up
    code and import libraries, ...);
  - ninja's record of the headers each of their objects was compiled from, and those of the
    build's own libraries they took in: code of header libraries (such as the JSON library)
    and of the runtime's headers is compiled in as well;
  - files shipped whole from outside the project (--file).
Each such file is traced to the Debian package that installed it (dpkg -S), and the notices
are that package's copyright file, whole, as Debian ships it with the package.

usage: third-party-notices.py BUILD_DIR OUTPUT [--map FILE.map=TARGET[=SHIPPED] ...]
                             [--file PATH=SHIPPED ...] [--kit]
  BUILD_DIR  the win32 build (its build.ninja and the objects' folders)
  --map      a linker map and the target it belongs to (its object folder's name under
             CMakeFiles, e.g. orvane_adapters.dir), and the name the file ships under; the
             objects' record is that of the build holding the map
  --file     a file shipped as it is, and its name in the kit
  --kit      the notices of the test kit rather than of the release archive
Exits 1, saying why, when a file cannot be traced to a package.
"""
import argparse
import os
import re
import subprocess
import sys

HEADER = """Third-party notices
===================

orvane_adapters.dll and orvane-adapters.exe contain code that this project did not write:
the parts of the compiler's and the Windows toolchain's runtime that the linker took in, and
header libraries compiled into the tool. Below, for each package that code came from, which
of the two files holds it, the files it came from, and the package's copyright and licence
notices as its distribution (Debian {debian}) ships them.
"""

KIT_HEADER = """Third-party notices
===================

The files of this test kit contain code that this project did not write: the parts of the
compiler's and the Windows toolchain's runtime that the linker took in, the test framework
and header libraries compiled into the test programs, and the toolchain's runtime DLLs
shipped as they are. Below, for each package that code came from, which of the kit's files
hold it, the files it came from, and the package's copyright and licence notices as its
distribution (Debian {debian}) ships them.
"""


def fail(message):
    print("third-party-notices: " + message, file=sys.stderr)
    sys.exit(1)


def outside(path, roots):
    real = os.path.realpath(path)
    return not any(real == r or real.startswith(r + os.sep) for r in roots)


def map_inputs(map_path):
    """The archives and object files a GNU ld map says the link took in."""
    taken = set()
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    # "path/libx.a(member.o)" opens each entry of the section on archive members.
    section = text.split("Discarded input sections", 1)[0]
    for m in re.finditer(r"^(\S+\.a)\([^)]*\)$", section, re.M):
        taken.add(m.group(1))
    for m in re.finditer(r"^LOAD (\S+)$", text, re.M):
        path = m.group(1)
        if path.endswith((".o", ".obj")) or path.endswith(".a") and path in taken:
            taken.add(path)
    return taken


def built_targets(inputs, build):
    """The object folders (NAME.dir) of the build's own libraries and objects a link took in."""
    targets = set()
    for path in inputs:
        full = os.path.realpath(path if os.path.isabs(path) else os.path.join(build, path))
        if outside(full, [os.path.realpath(build)]):
            continue
        m = re.search(r"/CMakeFiles/([^/]+\.dir)/", full)
        if m:
            targets.add(m.group(1))
        elif os.path.basename(full).startswith("lib") and full.endswith(".a"):
            targets.add(os.path.basename(full)[3:-2] + ".dir")
    return targets


_deps = {}


def compiled_headers(build, target_dirs):
    """Every file ninja records as a dependency of the targets' objects."""
    if build not in _deps:
        _deps[build] = subprocess.run(["ninja", "-C", build, "-t", "deps"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, check=True).stdout.decode("utf-8", "replace")
    headers = set()
    current = None
    for line in _deps[build].splitlines():
        if line and not line.startswith(" "):
            current = line.split(":", 1)[0]
        elif current and line.strip() and any("CMakeFiles/" + t + "/" in current for t in target_dirs):
            headers.add(line.strip())
    return headers


def packages_of(paths):
    """Each path's Debian package, or None; one dpkg -S for them all (it takes seconds per
    hundred paths when asked one at a time)."""
    asked = sorted({os.path.realpath(p) for p in paths} | {os.path.normpath(p) for p in paths})
    owners = {}
    if asked:
        r = subprocess.run(["dpkg", "-S"] + asked, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            package, _, path = line.partition(": ")
            owners[path.strip()] = package.split(",")[0].split(":")[0].strip()
    return {p: owners.get(os.path.realpath(p)) or owners.get(os.path.normpath(p)) for p in paths}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("output")
    parser.add_argument("--map", action="append", default=[], metavar="FILE=TARGET[=SHIPPED]")
    parser.add_argument("--file", action="append", default=[], metavar="PATH=SHIPPED")
    parser.add_argument("--kit", action="store_true")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    build = os.path.realpath(args.build)
    roots = [build, os.path.realpath(args.source)] + [os.path.dirname(os.path.realpath(m.split("=", 1)[0]))
                                                         for m in args.map]
    names = {"orvane_adapters.dir": "orvane_adapters.dll", "orvane-adapters.dir": "orvane-adapters.exe"}

    # (shipped file, kind, path) of everything from outside the project
    taken = []
    for pair in args.map:
        map_path, _, target = pair.partition("=")
        target, _, shipped = target.partition("=")
        shipped = shipped or names.get(target, target)
        # The objects' record is that of the build the map was written in (the map lies in
        # its top folder).
        map_build = os.path.dirname(os.path.realpath(map_path))
        inputs = map_inputs(map_path)
        files = [("linked", p) for p in inputs]
        files += [("compiled from", h) for h in compiled_headers(map_build, {target} | built_targets(inputs, map_build))]
        for kind, path in files:
            if not os.path.isabs(path):
                path = os.path.join(map_build, path)
            if outside(path, roots):
                taken.append((shipped, kind, os.path.normpath(path)))
    for pair in args.file:
        path, _, shipped = pair.partition("=")
        if not os.path.isfile(path) or not shipped:
            fail("--file %s: not PATH=SHIPPED" % pair)
        taken.append((shipped, "shipped as it is", os.path.normpath(os.path.abspath(path))))
    owner = packages_of([path for _, _, path in taken])
    # package -> {shipped file -> set of (kind, path)}
    uses = {}
    for shipped, kind, path in taken:
        if owner[path] is None:
            fail("%s (%s into %s) belongs to no installed package" % (path, kind, shipped))
        uses.setdefault(owner[path], {}).setdefault(shipped, set()).add((kind, path))

    try:
        debian = open("/etc/debian_version").read().strip()
    except OSError:
        debian = "(version unknown)"
    parts = [(KIT_HEADER if args.kit else HEADER).format(debian=debian)]
    given = {}  # the text of a copyright file -> the package it was first given for
    for package in sorted(uses):
        version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], stdout=subprocess.PIPE,
                                 check=True).stdout.decode().strip()
        parts.append("\n" + "=" * 78 + "\n%s %s\n" % (package, version))
        # What each file took from the package. In the kit's, whose programs mostly took the
        # same, files that took the same are named together; the release's has a line each.
        said = {}
        for shipped in sorted(uses[package]):
            linked = sorted(p for k, p in uses[package][shipped] if k == "linked")
            headers = sorted(p for k, p in uses[package][shipped] if k == "compiled from")
            whole = sorted(p for k, p in uses[package][shipped] if k == "shipped as it is")
            key = () if args.kit else (shipped,)
            if whole:
                said.setdefault(key + ("shipped as it is: %s" % ", ".join(whole),), []).append(shipped)
            if linked:
                said.setdefault(key + ("linked from: %s" % ", ".join(os.path.basename(p) for p in linked),),
                                []).append(shipped)
            if headers:
                folders = sorted({os.path.dirname(p) for p in headers})
                said.setdefault(key + ("compiled from %d headers in: %s" % (len(headers), ", ".join(folders)),),
                                []).append(shipped)
        for what, files in said.items():
            parts.append("  in %s, %s\n" % (", ".join(files), what[-1]))
        copyright_file = "/usr/share/doc/%s/copyright" % package
        if not os.path.isfile(copyright_file):
            fail("%s has no %s" % (package, copyright_file))
        with open(copyright_file, encoding="utf-8", errors="replace") as f:
            notices = f.read().rstrip("\n")
        # Packages built from one source share one copyright file: it is given once.
        if notices in given:
            parts.append("\n  Its notices are those of %s, above.\n" % given[notices])
        else:
            given[notices] = package
            parts.append("\n" + notices + "\n")
    text = "".join(parts).replace("\r\n", "\n").replace("\n", "\r\n")
    with open(args.output, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    print("third-party-notices: %s: %d packages: %s" % (args.output, len(uses), ", ".join(sorted(uses))))


if __name__ == "__main__":
    main()
