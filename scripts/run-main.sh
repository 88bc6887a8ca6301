#!/usr/bin/env bash
# The main job: build the i386 plug-in and the host tool, then list this machine's
# adapters through the plug-in inside the simulated host. Extra arguments go to the tool.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
cmake --preset linux-i386 >/dev/null
cmake --build --preset linux-i386 --target orvane-adapters
scripts/qemu-i386 build/linux-i386/bin/orvane-adapters "$@"
