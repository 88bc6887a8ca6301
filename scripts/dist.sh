#!/usr/bin/env bash
# Builds the 32-bit release DLL, checks the built file, and puts it with its README into
# dist/. ORVANE_BUILD_DIR and ORVANE_DIST_DIR choose other places for the build and the
# result.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ORVANE_BUILD_DIR:-$root/build/win32}"
dist="${ORVANE_DIST_DIR:-$root/dist}"

cd "$root"
cmake --preset win32 -B "$build" >/dev/null
cmake --build "$build"
# A DLL that fails a check is not handed out.
ctest --test-dir "$build" --output-on-failure

rm -rf "$dist"
mkdir -p "$dist"
cp "$build/bin/orvane_adapters.dll" "$build/README.txt" "$dist/"
(cd "$dist" && sha256sum orvane_adapters.dll README.txt > SHA256SUMS)
echo "dist: $(stat -c '%s' "$dist/orvane_adapters.dll") bytes in $dist/orvane_adapters.dll"
