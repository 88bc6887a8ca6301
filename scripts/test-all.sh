#!/usr/bin/env bash
# Builds every configuration and runs every test: the i386 plug-in with the simulated
# host under ASan/UBSan, together with the release DLL run through the project's PE
# loader (the i386 preset builds that DLL itself); the Windows product DLL and its checks;
# and the Windows builds of the simulated host, the tool and the tests that drive the
# export, on the same release DLL under Wine's WoW64 mode, with the shared platform code
# against the real Windows API.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
for preset in linux-i386 win32 win32-wine; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
