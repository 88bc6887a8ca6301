#!/usr/bin/env bash
# usage: wine32_test.sh WINE32
# scripts/wine32 against set-ups made up for the test, each whole but for one thing: in
# either mode, a set-up that is missing, unfinished or not the caller's ends in exit 125 and
# a line saying what and to run setup, before anything is started. The made-up programs
# exit 99, so the whole made-up set-up (the first case) shows that they were reached. Then a
# build tree's own prefix: copied from the booted one, kept, made again, and yielding to a
# prefix the caller names.
# Prints one line per case, then "wine32 test: passed" when every case held.
set -u
wine32=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wine32_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
version=$(dpkg-query -W -f='${Version}' wine64 2>/dev/null) || { echo "FAIL: wine64 is not installed"; exit 1; }
failures=0

# make_setup DIR KERNEL: a cache DIR/cache that records KERNEL's mode, holding both modes'
# files, and both prefixes, ready.
make_setup() {
  local dir=$1 kernel=$2 mode=emulated f
  [ "$kernel" = runs-i386 ] && mode=native
  local cache=$dir/cache tree=$dir/cache/$version/emulated
  mkdir -p "$cache/qemu-user" "$tree/lib/wine" "$cache/$version/dllpath/i386-windows" \
           "$cache/$version/dllpath/x86_64-unix" "$dir/pfx" "$dir/pfx-emulated"
  printf 'mode=%s\nkernel=%s\nwhy=made up by the test\n' "$mode" "$kernel" >"$cache/mode"
  for f in "$cache/qemu-user/qemu-i386" "$tree/lib/wine/wine64" "$tree/lib/wine/wine-preloader"; do
    printf '#!/bin/sh\nexit 99\n' >"$f"
    chmod 755 "$f"
  done
  # The made-up Wine says in which prefix it ran.
  printf '#!/bin/sh\necho "ran in $WINEPREFIX"\nexit 99\n' >"$tree/lib/wine/wine64"
  # The made-up server: -w finds no session to wait for; -p finds one running already.
  printf '#!/bin/sh\n[ "$1" = -w ] && exit 0\nexit 1\n' >"$tree/lib/wine/wineserver"
  chmod 755 "$tree/lib/wine/wineserver"
  echo 10.0.2 >"$cache/qemu-user/version"
  touch "$tree/.complete" "$tree/lib/wine/wine" "$tree/lib/wine/wine-preloader.static" \
        "$tree/lib/wine/fault-shim.so" "$cache/$version/dllpath/i386-windows/kernel32.dll" \
        "$cache/$version/dllpath/x86_64-unix/ws2_32.so" "$dir/pfx/.orvane-ready" "$dir/pfx-emulated/.orvane-ready"
}

# Columns: case, recorded kernel, ORVANE_WINE32_MODE, what is broken (a command run in the
# case's folder, with $cache and $tree), wanted exit code, wanted text.
while IFS='|' read -r name kernel asked break want_rc want; do
  dir=$scratch/$name
  make_setup "$dir" "$kernel"
  (cd "$dir" && cache=$dir/cache tree=$dir/cache/$version/emulated && eval "$break")
  rc=0
  out=$(cd "$dir" && env ORVANE_WINE32_CACHE=cache ORVANE_WINE32_PREFIX=pfx ORVANE_WINE32_MODE="$asked" \
          WINEDEBUG=-all "$wine32" 'C:\windows\syswow64\cmd.exe' /c exit 7 2>&1 </dev/null) || rc=$?
  if [ "$rc" = "$want_rc" ] && [[ "$out" == *"$want"* ]]; then
    echo "ok: $name: exit code $rc${out:+, $out}"
  else
    echo "FAIL: $name: wanted exit code $want_rc and \"$want\", got $rc: $out"
    failures=$((failures + 1))
  fi
done <<'TABLE'
emulated, whole|no-i386|auto|true|99|
emulated, no record|no-i386|auto|rm cache/mode|125|run scripts/setup.sh
emulated, qemu cannot run|no-i386|auto|chmod 644 cache/qemu-user/qemu-i386|125|qemu-user/qemu-i386 is missing or cannot be run): run scripts/setup.sh
emulated, no qemu|no-i386|auto|rm cache/qemu-user/qemu-i386|125|qemu-user/qemu-i386 is missing or cannot be run
emulated, launcher cannot run|no-i386|auto|chmod 644 "$tree/lib/wine/wine-preloader"|125|lib/wine/wine-preloader is missing or cannot be run
emulated, launcher is a folder|no-i386|auto|rm "$tree/lib/wine/wine-preloader" && mkdir "$tree/lib/wine/wine-preloader"|125|lib/wine/wine-preloader is missing or cannot be run
emulated, no i386 preloader|no-i386|auto|rm "$tree/lib/wine/wine-preloader.static"|125|lib/wine/wine-preloader.static is missing
emulated, no fault shim|no-i386|auto|rm "$tree/lib/wine/fault-shim.so"|125|lib/wine/fault-shim.so is missing
emulated, tree unfinished|no-i386|auto|rm "$tree/.complete"|125|emulated/.complete is missing
emulated, prefix not ready|no-i386|auto|rm pfx-emulated/.orvane-ready|125|pfx-emulated has no ready mark
emulated asked, prefix not ready|runs-i386|emulated|rm pfx-emulated/.orvane-ready|125|run scripts/setup.sh with ORVANE_WINE32_MODE=emulated
native, no i386 DLLs|runs-i386|auto|rm "cache/$version/dllpath/i386-windows/kernel32.dll"|125|dllpath/i386-windows/kernel32.dll is missing
native, no unix libraries|runs-i386|auto|rm "cache/$version/dllpath/x86_64-unix/ws2_32.so"|125|dllpath/x86_64-unix/ws2_32.so is missing
native, prefix not ready|runs-i386|auto|rm pfx/.orvane-ready|125|pfx has no ready mark
native asked, kernel runs no 32-bit code|no-i386|native|true|125|ORVANE_WINE32_MODE=native, but made up by the test
native asked after an emulated set-up|unknown|native|rm pfx/.orvane-ready|125|run scripts/setup.sh with ORVANE_WINE32_MODE=native
TABLE

if [ "$(id -u)" = 0 ]; then
  for kernel in no-i386 runs-i386; do
    dir=$scratch/foreign-$kernel
    make_setup "$dir" "$kernel"
    chown 65534 "$dir/pfx" "$dir/pfx-emulated"
    rc=0
    out=$(cd "$dir" && env -u ORVANE_WINE32_MODE ORVANE_WINE32_CACHE=cache ORVANE_WINE32_PREFIX=pfx \
            "$wine32" 'C:\windows\syswow64\cmd.exe' /c exit 7 2>&1 </dev/null) || rc=$?
    if [ "$rc" = 125 ] && [[ "$out" == *"belongs to $(getent passwd 65534 | cut -d: -f1 | grep . || echo 'user 65534') (uid 65534), not to root"* ]]; then
      echo "ok: prefix of another user ($kernel): exit code $rc, $out"
    else
      echo "FAIL: prefix of another user ($kernel): wanted exit code 125 and the owner named, got $rc: $out"
      failures=$((failures + 1))
    fi
  done
else
  echo "skipped case: prefix of another user (making one takes root)"
fi

# A build tree's own prefix (ORVANE_WINE32_TREE_PREFIX, as its wrapper sets it): a copy of
# the booted prefix in HOME, made on first use, kept while that boot stands, made again
# after setup boots it anew, and never used when the caller names a prefix. Emulated mode,
# whose made-up Wine says in which prefix it ran. Columns: case; a command run before the
# runs and one run between two (in the case's folder, with the booted prefix as $booted);
# the trees the program runs for, one after the other ("-": tree a, but with
# ORVANE_WINE32_PREFIX=pfx); a command that must hold at the end; the prefix each run named
# and the exit codes (a pattern).
while IFS='|' read -r name before between trees check want; do
  dir=$scratch/tree-$name
  make_setup "$dir" no-i386
  booted=$dir/.wine-orvane32-emulated
  mkdir -p "$booted/drive_c" && touch "$booted/.orvane-ready" "$booted/drive_c/booted-file"
  (cd "$dir" && booted=$booted && eval "$before")
  got=""
  for t in $trees; do
    [ -z "$got" ] || (cd "$dir" && booted=$booted && eval "$between")
    rc=0
    named=(-u ORVANE_WINE32_PREFIX)
    [ "$t" = - ] && t=a named=(ORVANE_WINE32_PREFIX=pfx)
    out=$(cd "$dir" && env -u ORVANE_WINE32_MODE "${named[@]}" HOME="$dir" ORVANE_WINE32_CACHE=cache \
            ORVANE_WINE32_TREE_PREFIX="$t/wine-prefix" "$wine32" cmd.exe /c exit 7 2>&1 </dev/null) || rc=$?
    got="$got${got:+; }${out//$dir\//}, exit $rc"
  done
  if [[ "$got" == $want ]] && (cd "$dir" && eval "$check"); then
    echo "ok: tree prefix: $name: $got"
  else
    echo "FAIL: tree prefix: $name: wanted \"$want\" and [$check] to hold, got \"$got\""
    failures=$((failures + 1))
  fi
done <<'TABLE'
copied on first use|true|true|a|[ -f a/wine-prefix-emulated/drive_c/booted-file ] && [ ! -e a/wine-prefix-emulated.new ]|ran in a/wine-prefix-emulated, exit 99
two trees, two prefixes|true|true|a b|[ -f a/wine-prefix-emulated/drive_c/booted-file ] && [ -f b/wine-prefix-emulated/drive_c/booted-file ]|ran in a/wine-prefix-emulated, exit 99; ran in b/wine-prefix-emulated, exit 99
the caller's prefix wins|true|true|-|[ ! -e a/wine-prefix-emulated ]|ran in pfx-emulated, exit 99
kept while the boot stands|true|touch a/wine-prefix-emulated/kept|a a|[ -f a/wine-prefix-emulated/kept ]|ran in a/wine-prefix-emulated, exit 99; ran in a/wine-prefix-emulated, exit 99
made again after a new boot|true|touch a/wine-prefix-emulated/kept && rm "$booted/.orvane-ready" && touch "$booted/.orvane-ready"|a a|[ ! -e a/wine-prefix-emulated/kept ] && [ -f a/wine-prefix-emulated/drive_c/booted-file ]|ran in a/wine-prefix-emulated, exit 99; ran in a/wine-prefix-emulated, exit 99
booted prefix not ready|rm "$booted/.orvane-ready"|true|a|[ ! -e a/wine-prefix-emulated ]|wine32: *the prefix .wine-orvane32-emulated has no ready mark*, exit 125
tree prefix inside the booted one|true|true|.wine-orvane32-emulated/in|[ ! -e .wine-orvane32-emulated/in ]|*would put the build tree's prefix, .wine-orvane32-emulated/in/wine-prefix-emulated, inside the booted prefix*, exit 125
TABLE

if [ "$failures" = 0 ]; then echo "wine32 test: passed"; else echo "wine32 test: $failures case(s) failed"; exit 1; fi
