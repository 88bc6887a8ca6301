#!/usr/bin/env bash
# Builds every configuration and runs every test: the i386 plug-in with the simulated host
# under ASan/UBSan; the Windows product DLL and its checks; and the Windows builds of the
# simulated host, the tool and the tests that drive the export, on the release DLL under
# Wine, with the shared platform code against the real Windows API.
# Wine runs in the mode this machine has (scripts/wine32-common.sh): the whole Wine tier runs
# there (ORVANE_WINE32_MODE may choose it). The other mode gets a smoke check besides, where
# it can run: the tool's --json, the fault test and one export suite. Native mode cannot run
# where the kernel runs no 32-bit code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/wine32 --describe
for preset in linux-i386 win32 win32-wine; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The other mode, where it can run here: the tool's --json and one export suite.
. scripts/wine32-common.sh
wine32_resolve_mode
other=emulated
[ "$wine32_mode" = emulated ] && other=native
if [ "$other" = native ] && ! wine32_kernel_runs_i386; then
  echo "== win32-wine, native mode: not run (this kernel runs no 32-bit code)"
  exit 0
fi
echo "== win32-wine, $other mode (smoke check)"
export ORVANE_WINE32_MODE=$other
scripts/setup.sh
scripts/wine32 --describe
scripts/wine32 build/win32-wine/bin/orvane-adapters.exe --json |
  python3 -c 'import json, sys; r = json.load(sys.stdin); print("tool --json:", len(r["adapters"]), "adapters, primary", repr(r["primary"]))'
ctest --preset win32-wine -R '^(wine32_fault_shim|BothBuilds/WholeCommandTest[.].*)$'
