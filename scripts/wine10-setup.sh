#!/usr/bin/env bash
# wine10-setup.sh
# Called by scripts/setup.sh where the kernel runs 32-bit code: makes the Debian 13 root with
# its Wine 10 (scripts/wine10-common.sh says what it holds and where), once, and boots the
# prefix scripts/wine10 runs programs in. Safe to run again: a made root and a ready prefix
# are only looked at. A root whose making was cut short is made again whole: it is made in a
# scratch folder beside its place and moved there only once mmdebstrap has finished and its
# Wine runs. Where the kernel runs no 32-bit code it says so in one line and exits 0.
# Exit codes: 0 ready or skipped; 1 a step failed (its log is shown).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine10-common.sh"

wine10_kernel_check
if [ "$wine10_kernel_ok" = 0 ]; then
  echo "setup: Wine 10 root not made: $wine10_kernel_why"
  exit 0
fi
[ "$(id -u)" -eq 0 ] || { echo "setup: making the Debian 13 root needs root" >&2; exit 1; }

log=$(mktemp "${TMPDIR:-/tmp}/orvane-wine10-setup.XXXXXX") || exit 1
work=""
step="making $wine10_cache_root"
cleanup() {
  local rc=$?
  if [ "$rc" != 0 ]; then
    echo "setup: Wine 10: failed while $step (exit code $rc); log kept in $log:" >&2
    tail -n 40 "$log" >&2
  else
    rm -f "$log"
  fi
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
run() { "$@" >>"$log" 2>&1 9>&-; }

mkdir -p "$wine10_cache_root"
exec 9>"$wine10_cache_root/.lock"
flock 9   # two set-ups at once would make the same root twice
# Scratch roots of a run that was killed (only ever under the lock we now hold).
rm -rf "$wine10_cache_root"/.make.* 2>/dev/null || true

if [ ! -f "$wine10_dir/.complete" ]; then
  step="installing mmdebstrap"
  if ! command -v mmdebstrap >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    run apt-get install -y -q --no-install-recommends mmdebstrap ||
      { run apt-get update -q && run apt-get install -y -q --no-install-recommends mmdebstrap; }
  fi
  step="making the Debian 13 root ($wine10_suite, $wine10_packages) with mmdebstrap"
  echo "setup: making the Debian 13 root with Wine 10 in $wine10_dir" >&2
  work=$(mktemp -d "$wine10_cache_root/.make.XXXXXX")
  run mmdebstrap --mode=root --variant="$wine10_variant" --architectures="$wine10_architectures" \
    --include="$wine10_packages" --aptopt='APT::Install-Recommends "false"' \
    --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
    --dpkgopt='path-exclude=/usr/share/locale/*' \
    "$wine10_suite" "$work/root" "$wine10_mirror"
  step="reading the root's Wine version"
  chroot "$work/root" dpkg-query -W -f='${Version}\n' wine >"$work/wine-version"
  [ -x "$work/root/usr/lib/wine/wine" ] || { echo "the root has no usr/lib/wine/wine (the i386 loader)" >>"$log"; false; }
  du -sm "$work/root" | cut -f1 >"$work/size-mb"
  touch "$work/.complete"
  rm -rf "$wine10_dir"
  mv "$work" "$wine10_dir"
  work=""
fi

# The booted prefix, from which every run that wants a session of its own copies one
# (scripts/wine10 --clone). Ready once its own 32-bit cmd.exe has handed back an exit code.
prefix=$wine10_booted_prefix
if [ ! -f "$prefix/.orvane-ready" ]; then
  step="booting the Wine 10 prefix at $prefix"
  echo "setup: booting the Wine 10 prefix at $prefix" >&2
  rm -rf "$prefix"
  mkdir -p "$prefix"
  export ORVANE_WINE10_PREFIX=$prefix ORVANE_WINE10_BOOTING=1
  run "$here/wine10" wineboot --init </dev/null || true
  run "$here/wine10" wineserver -w || true
  [ -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ] ||
    { echo "wineboot did not fill $prefix/drive_c/windows/syswow64" >>"$log"; false; }
  step="the Wine 10 32-bit smoke test"
  rc=0
  run "$here/wine10" 'C:\windows\syswow64\cmd.exe' /c exit 7 </dev/null || rc=$?
  run "$here/wine10" wineserver -k || true
  [ "$rc" = 7 ] || { echo "syswow64\\cmd.exe /c exit 7 gave exit code $rc" >>"$log"; false; }
  touch "$prefix/.orvane-ready"
fi
