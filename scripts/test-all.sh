#!/usr/bin/env bash
# Builds every configuration and runs every test: the i386 plug-in with the simulated host
# under ASan/UBSan; the Windows product DLL and its checks; and the Windows builds of the
# simulated host, the tool and the tests that drive the export, on the release DLL under
# Wine, with the shared platform code against the real Windows API.
# Wine runs in the mode this machine has (scripts/wine32-common.sh): the whole Wine tier runs
# there (ORVANE_WINE32_MODE may choose it). The other mode gets a smoke check besides, where
# it can run: the tool's --json, the fault test and one export suite. Native mode cannot run
# where the kernel runs no 32-bit code; the emulated mode's check is skipped, with a line
# saying so, when the backports that serve its qemu cannot be reached.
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

# The other mode, where it can run here: the tool's --json and one export suite. Whether the
# kernel runs 32-bit code is what setup recorded when it asked.
. scripts/wine32-common.sh
wine32_resolve_mode
other=emulated
[ "$wine32_mode" = emulated ] && other=native
if [ "$other" = native ] && [ "$wine32_kernel" != runs-i386 ]; then
  echo "== win32-wine, native mode: not run ($wine32_kernel_why)"
  # Unknown is not "no": a machine whose probe could not run may well run native mode.
  [ "$wine32_kernel" = no-i386 ] || exit 1
  exit 0
fi
echo "== win32-wine, $other mode (smoke check)"
export ORVANE_WINE32_MODE=$other
# Here, beside native mode, the emulated mode's qemu comes from the backports; when they
# cannot be reached (setup's exit 69) the check is skipped, saying so. Every other failure
# of setup, and 69 in the main mode above, fails the run.
rc=0
scripts/setup.sh || rc=$?
if [ "$rc" = 69 ] && [ "$other" = emulated ]; then
  echo "== win32-wine, emulated mode: smoke check skipped: the distribution's backports, which serve its qemu-i386, cannot be reached"
  exit 0
fi
[ "$rc" = 0 ] || exit "$rc"
scripts/wine32 --describe
scripts/wine32 build/win32-wine/bin/orvane-adapters.exe --json |
  python3 -c 'import json, sys; r = json.load(sys.stdin); print("tool --json:", len(r["adapters"]), "adapters, primary", repr(r["primary"]))'
ctest --preset win32-wine -R '^(wine32_fault_shim|BothBuilds/WholeCommandTest[.].*)$'
