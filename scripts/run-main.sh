#!/usr/bin/env bash
# The main job: build the release DLL, the PE loader and the host tool, then list this
# machine's adapters by running the DLL's own code inside the simulated host. Extra
# arguments go to the tool; a plug-in path among them runs that file instead, and --so
# runs the i386 shared object built from the same sources.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
args=()
for arg in "$@"; do
  if [ "$arg" = "--so" ]; then
    args+=("build/linux-i386/bin/liborvane_adapters.so")
  else
    args+=("$arg")
  fi
done
cmake --preset linux-i386 >/dev/null
cmake --build --preset linux-i386 --target orvane-adapters
scripts/qemu-i386 build/linux-i386/bin/orvane-adapters ${args[@]+"${args[@]}"}
