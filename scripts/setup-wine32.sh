#!/usr/bin/env bash
# Makes everything needed to run 32-bit Windows programs under Debian's 64-bit Wine
# (wine64 in its WoW64 mode), once per machine. Safe to run again: a machine that already
# has everything only re-checks (about 0.05 s). Quiet on success; on failure it prints
# what went wrong and the log of the failed step.
#
#   1. wine64 (installed from Debian if missing; needs root then).
#   2. The i386 Windows half of Wine: libwine:i386 of exactly the installed wine64
#      version, fetched with `apt-get download` and unpacked with `dpkg -x` into
#      $ORVANE_WINE32_CACHE/<version> (default $HOME/.cache/orvane/wine-i386/<version>).
#      It is never installed: the i386 Wine packages would displace the multilib compilers.
#   3. A folder for WINEDLLPATH with two links: i386-windows (the unpacked 32-bit PE DLLs)
#      and x86_64-unix (the installed 64-bit unix libraries, which WoW64 DLLs such as
#      ws2_32 and dnsapi need next to them).
#   4. A Wine prefix of its own, $ORVANE_WINE32_PREFIX (default $HOME/.wine-orvane32),
#      booted with that WINEDLLPATH so that syswow64 is filled. A prefix booted without
#      the i386 DLLs (such as the 64-bit tier's) has an empty syswow64 and cannot start
#      32-bit programs ("could not load kernel32.dll, status c0000135").
set -euo pipefail

export HOME="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache_root="${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}"
prefix="${ORVANE_WINE32_PREFIX:-$HOME/.wine-orvane32}"
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver

log=$(mktemp "${TMPDIR:-/tmp}/setup-wine32.XXXXXX")
work=""
cleanup() { rm -f "$log"; [ -z "$work" ] || rm -rf "$work"; }
trap cleanup EXIT
fail() {
  echo "setup-wine32: $*" >&2
  if [ -s "$log" ]; then
    echo "setup-wine32: log of the failed step:" >&2
    tail -n 40 "$log" >&2
  fi
  exit 1
}
run() { "$@" >>"$log" 2>&1; }   # runs a step, keeping its output for fail()

apt_updated=0
apt_update() {
  [ "$apt_updated" = 1 ] && return 0
  run apt-get update -q || fail "apt-get update failed"
  apt_updated=1
}
need_root() { [ "$(id -u)" -eq 0 ] || fail "need root to $*"; }

# 1. wine64
if ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q 'install ok installed'; then
  need_root "install wine64"
  export DEBIAN_FRONTEND=noninteractive
  apt_update
  run apt-get install -y -q --no-install-recommends wine64 || fail "could not install wine64"
fi
version=$(dpkg-query -W -f='${Version}' wine64)
[ -x "$wine" ] && [ -x "$server" ] || fail "wine64 $version is installed but $wine or $server is missing"

cache="$cache_root/$version"
dllpath="$cache/dllpath"
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9   # two setups at once would unpack over each other

changed=0
# 2. libwine:i386, same version, unpacked only
if [ ! -f "$cache/i386-windows/kernel32.dll" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    need_root "add the i386 package architecture (needed to download libwine:i386)"
    run dpkg --add-architecture i386 || fail "dpkg --add-architecture i386 failed"
    apt_update
  fi
  work=$(mktemp -d "$cache_root/.unpack.XXXXXX")
  # apt drops to the _apt user for downloads; let it write here (else it warns).
  chmod 755 "$work"
  if getent passwd _apt >/dev/null && [ "$(id -u)" -eq 0 ]; then chown _apt "$work"; fi
  if ! (cd "$work" && run apt-get download -q "libwine:i386=$version"); then
    apt_update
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
  mv "$src" "$cache/i386-windows"   # only the PE DLLs are needed: 550 MB of the 565 MB
  rm -rf "$work"; work=""
  changed=1
fi

# 3. the WINEDLLPATH folder
mkdir -p "$dllpath"
ln -sfn "$cache/i386-windows" "$dllpath/i386-windows"
ln -sfn /usr/lib/x86_64-linux-gnu/wine/x86_64-unix "$dllpath/x86_64-unix"
[ -f /usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ws2_32.so ] ||
  fail "/usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ws2_32.so is missing (broken wine64?)"

# 4. the prefix
export WINEPREFIX="$prefix" WINEDLLPATH="$dllpath" WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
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

# Smoke test after a change (or always with ORVANE_WINE32_CHECK=1): the prefix's own 32-bit
# cmd.exe must start and hand back an exit code. About 0.8 s, so skipped on a mere re-check.
[ "$changed" = 1 ] || [ "${ORVANE_WINE32_CHECK:-0}" = 1 ] || exit 0
rc=0
"$wine" 'C:\windows\syswow64\cmd.exe' /c exit 7 </dev/null >>"$log" 2>&1 || rc=$?
[ "$rc" = 7 ] || fail "32-bit smoke test (syswow64\\cmd.exe /c exit 7) gave exit code $rc"
