#!/usr/bin/env bash
# Installs every tool the builds and tests need, then makes the Wine prefix once.
# Safe to run again: a machine that already has everything only re-checks.
set -euo pipefail

packages=(
  cmake ninja-build make g++ g++-multilib
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
  qemu-user-static wine64 googletest nlohmann-json3-dev iproute2 python3
  clang libclang-rt-14-dev libbenchmark-dev:i386
)

# The benchmarks link the i386 build of Google Benchmark. (The fuzzer's i386 runtime comes
# with the native clang runtime package; its i386 package would displace g++-multilib.)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to add the i386 package architecture" >&2
    exit 1
  fi
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: need root to install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Wine prefix takes minutes to create, so it lives outside the build tree and is
# made once per machine.
root=$(cd "$(dirname "$0")/.." && pwd)
# A CI runner may start us without HOME; the account's home directory is the fallback.
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-orvane}"
export WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "setup: creating Wine prefix at $WINEPREFIX"
  "$root/scripts/wine64" wineboot --init >/dev/null 2>&1 || true
  "$root/scripts/wine64" wineserver -w 2>/dev/null || true
fi

# 32-bit Windows programs under wine64's WoW64 mode (scripts/wine32): the i386 Wine DLLs,
# unpacked, and a prefix of their own.
"$root/scripts/setup-wine32.sh"
