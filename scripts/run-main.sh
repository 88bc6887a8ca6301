#!/usr/bin/env bash
# The main job: build the release DLL and the Windows build of the host tool, then list
# this machine's adapters by running the DLL's own code inside the simulated host, loaded
# with LoadLibrary under Wine (in this machine's mode, in the build tree's own Wine session:
# build/win32-wine/wine32) against Wine's own system DLLs.
#
# Options before the tool's own (all others, and a plug-in path, go to the tool):
#   --so      run the i386 shared object built from the same sources, in the i386 Linux tool
#             (scripts/run-i386: natively, or under qemu-i386 where the kernel runs no 32-bit code)
# Standard output holds the tool's output only; setup and build progress go to standard
# error, so that `scripts/run-main.sh --json | jq .` works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
runner=wine
args=()
for arg in "$@"; do
  case "$arg" in
    --so) runner=so; args+=("build/linux-i386/bin/liborvane_adapters.so") ;;
    *) args+=("$arg") ;;
  esac
done
scripts/setup.sh >&2
if [ "$runner" = wine ]; then
  cmake --preset win32-wine >/dev/null
  cmake --build --preset win32-wine --target orvane-adapters >&2
  exec build/win32-wine/wine32 build/win32-wine/bin/orvane-adapters.exe ${args[@]+"${args[@]}"}
fi
cmake --preset linux-i386 >/dev/null
cmake --build --preset linux-i386 --target orvane-adapters >&2
exec scripts/run-i386 build/linux-i386/bin/orvane-adapters ${args[@]+"${args[@]}"}
