#!/usr/bin/env bash
# Installs every tool the builds and tests need, then readies Wine to run 32-bit Windows
# programs (scripts/wine32) once per machine. Safe to run again: a machine that already
# has everything only re-checks (well under a second). Quiet on success, apart from apt;
# on failure it says which step failed and shows that step's log.
set -euo pipefail

packages=(
  cmake ninja-build make g++ g++-multilib
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  qemu-user-static wine64 googletest nlohmann-json3-dev iproute2 python3
  clang libclang-rt-14-dev libbenchmark-dev:i386
)

log=$(mktemp "${TMPDIR:-/tmp}/orvane-setup.XXXXXX")
work=""
cleanup() { rm -f "$log"; [ -z "$work" ] || rm -rf "$work"; }
trap cleanup EXIT
fail() {
  echo "setup: $*" >&2
  if [ -s "$log" ]; then
    echo "setup: log of the failed step:" >&2
    tail -n 40 "$log" >&2
  fi
  exit 1
}
run() { "$@" >>"$log" 2>&1; }   # runs a step, keeping its output for fail()
need_root() { [ "$(id -u)" -eq 0 ] || fail "need root to $*"; }

# The benchmarks link the i386 build of Google Benchmark, and Wine's 32-bit half is an
# i386 package. (The fuzzer's i386 runtime comes with the native clang runtime package;
# its i386 package would displace g++-multilib.)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_root "add the i386 package architecture"
  dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
apt_updated=0
if [ "${#missing[@]}" -gt 0 ]; then
  need_root "install: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt_updated=1
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# --- 32-bit Windows programs under wine64 (WoW64 mode) --------------------------------
# Debian's wine64 runs 32-bit PE code when it finds Wine's own i386 PE DLLs. They come
# from libwine:i386 of exactly the installed wine64 version, which is downloaded and
# unpacked into a cache, never installed: the i386 Wine packages would displace the
# multilib compilers. scripts/wine32 reads the same places.
export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"   # a CI runner may start us without HOME
cache_root="${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}"
prefix="${ORVANE_WINE32_PREFIX:-$HOME/.wine-orvane32}"
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver
version=$(dpkg-query -W -f='${Version}' wine64)
[ -x "$wine" ] && [ -x "$server" ] || fail "wine64 $version is installed but $wine or $server is missing"

cache="$cache_root/$version"
dllpath="$cache/dllpath"
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9   # two setups at once would unpack over each other

changed=0
# The i386 PE DLLs: only usr/lib/i386-linux-gnu/wine/i386-windows (550 of the package's
# 565 MB) is kept.
if [ ! -f "$cache/i386-windows/kernel32.dll" ]; then
  work=$(mktemp -d "$cache_root/.unpack.XXXXXX")
  # apt drops to the _apt user for downloads; let it write here (else it warns).
  chmod 755 "$work"
  if getent passwd _apt >/dev/null && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
  if ! (cd "$work" && run apt-get download -q "libwine:i386=$version"); then
    if [ "$apt_updated" = 0 ]; then
      need_root "update the package lists (to download libwine:i386)"
      run apt-get update -q || fail "apt-get update failed"
    fi
    (cd "$work" && run apt-get download -q "libwine:i386=$version") ||
      fail "could not download libwine:i386=$version (the same version as wine64 is needed)"
  fi
  deb=$(ls "$work"/libwine_*_i386.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || fail "apt-get download left no libwine_*_i386.deb"
  run dpkg -x "$deb" "$work/x" || fail "dpkg -x $deb failed"
  src="$work/x/usr/lib/i386-linux-gnu/wine/i386-windows"
  [ -f "$src/kernel32.dll" ] || fail "the package has no usr/lib/i386-linux-gnu/wine/i386-windows/kernel32.dll"
  mkdir -p "$cache"
  rm -rf "$cache/i386-windows"
  mv "$src" "$cache/i386-windows"
  rm -rf "$work"
  work=""
  changed=1
fi

# WINEDLLPATH: the i386 PE DLLs beside the installed 64-bit unix libraries, which the
# WoW64 DLLs such as ws2_32 and dnsapi need (without them GetAdaptersAddresses fails
# with 0xC0000135).
mkdir -p "$dllpath"
ln -sfn "$cache/i386-windows" "$dllpath/i386-windows"
ln -sfn /usr/lib/x86_64-linux-gnu/wine/x86_64-unix "$dllpath/x86_64-unix"
[ -f /usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ws2_32.so ] ||
  fail "/usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ws2_32.so is missing (broken wine64?)"

# A prefix of its own, booted with that WINEDLLPATH so that syswow64 is filled; a prefix
# booted without it cannot start 32-bit programs ("could not load kernel32.dll").
export WINEPREFIX="$prefix" WINEDLLPATH="$dllpath" WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
  echo "setup: creating the Wine prefix at $prefix" >&2
  "$server" -k >/dev/null 2>&1 || true
  if [ -f "$prefix/system.reg" ]; then
    # Booted once without the i386 DLLs: an update run with them fills syswow64.
    rm -f "$prefix/.update-timestamp"
    run "$wine" wineboot -u </dev/null || true
  else
    run "$wine" wineboot --init </dev/null || true
  fi
  run "$server" -w || true
  [ -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ] ||
    fail "wineboot did not fill $prefix/drive_c/windows/syswow64"
  changed=1
fi

# After a change (or with ORVANE_WINE32_CHECK=1): the prefix's own 32-bit cmd.exe must
# start and hand back an exit code.
[ "$changed" = 1 ] || [ "${ORVANE_WINE32_CHECK:-0}" = 1 ] || exit 0
rc=0
"$wine" 'C:\windows\syswow64\cmd.exe' /c exit 7 </dev/null >>"$log" 2>&1 || rc=$?
[ "$rc" = 7 ] || fail "32-bit smoke test (syswow64\\cmd.exe /c exit 7) gave exit code $rc"
