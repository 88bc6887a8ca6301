#!/usr/bin/env bash
# usage: wine10_test.sh WINE10
# scripts/wine10 against set-ups made up for the test, each whole but for one thing: a kernel
# that runs no 32-bit code (or none recorded), a root that set-up never finished, a prefix
# that is missing, unready or another user's. Each ends in exit 125 and a line saying what,
# before any namespace or Wine is started; and --clone copies only a ready booted prefix into
# a folder that does not exist yet. Prints one line per case, then "wine10 test: passed" when
# every case held.
set -u
wine10=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wine10_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0

# make_setup DIR KERNEL: Wine 32's record of KERNEL in DIR/w32, and a root and booted prefix
# in DIR/cache that look made (the root holds nothing: no case may reach it).
make_setup() {
  local dir=$1 kernel=$2 d
  mkdir -p "$dir/w32"
  [ "$kernel" = none ] || printf 'mode=native\nkernel=%s\nwhy=made up by the test\n' "$kernel" >"$dir/w32/mode"
  d=$(ORVANE_WINE10_CACHE=$dir/cache bash -c '. "$1"; echo "$wine10_dir"' _ "$(dirname "$wine10")/wine10-common.sh")
  mkdir -p "$d/root" "$d/prefix"
  touch "$d/.complete" "$d/prefix/.orvane-ready"
  echo "$d"
}

# Columns: case, recorded kernel, what is broken (a command run with $d, the root's folder),
# the command's arguments, wanted exit code, wanted text.
while IFS='|' read -r name kernel break args want_rc want; do
  dir=$scratch/$name
  d=$(make_setup "$dir" "$kernel")
  (cd "$dir" && eval "$break") || { echo "FAIL: $name: could not break the set-up"; failures=$((failures + 1)); continue; }
  want=${want//'$d'/$d}
  rc=0
  # shellcheck disable=SC2086
  out=$(cd "$dir" && env -u ORVANE_WINE10_PREFIX -u ORVANE_IN_VM ORVANE_WINE10_CACHE="$dir/cache" \
          ORVANE_WINE32_CACHE="$dir/w32" "$wine10" $args 2>&1) || rc=$?
  if [ "$rc" != "$want_rc" ] || [[ "$out" != *"$want"* ]]; then
    echo "FAIL: $name: wanted exit code $want_rc and \"$want\", got $rc:"
    printf '%s\n' "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok: $name: exit code $rc, $(printf '%s\n' "$out" | head -n 1)"
  fi
done <<'TABLE'
no_i386|no-i386|:|cmd /c exit|125|cannot run Windows programs here: Debian 13's wine32 runs i386 code itself, and made up by the test
no_record|none|:|cmd /c exit|125|no answer of the kernel's recorded in
describe_no_i386|no-i386|:|--describe|0|wine10: Wine 10 of Debian 13 cannot run here
unfinished_root|runs-i386|rm "$d/.complete"|cmd /c exit|125|is not made (no
describe_unfinished|runs-i386|rm "$d/.complete"|--describe|0|not set up (no root in $d): run scripts/setup.sh
no_prefix|runs-i386|rm -r "$d/prefix"|cmd /c exit|125|the prefix $d/prefix does not exist
unready_prefix|runs-i386|rm "$d/prefix/.orvane-ready"|cmd /c exit|125|has no ready mark
clone_unready|runs-i386|rm "$d/prefix/.orvane-ready"|--clone copy|125|--clone: the booted prefix
clone_over|runs-i386|mkdir copy|--clone copy|125|exists already
clone|runs-i386|:|--clone copy|0|
TABLE
if [ -f "$scratch/clone/copy/.orvane-ready" ]; then
  echo "ok: clone: the copy has the booted prefix's ready mark"
else
  echo "FAIL: clone: $scratch/clone/copy is no copy of the booted prefix"
  failures=$((failures + 1))
fi
if [ "$(id -u)" = 0 ]; then
  dir=$scratch/foreign
  d=$(make_setup "$dir" runs-i386)
  chown 65534:65534 "$d/prefix"
  rc=0
  out=$(env -u ORVANE_WINE10_PREFIX -u ORVANE_IN_VM ORVANE_WINE10_CACHE="$dir/cache" ORVANE_WINE32_CACHE="$dir/w32" "$wine10" cmd /c exit 2>&1) || rc=$?
  if [ "$rc" = 125 ] && [[ "$out" = *"belongs to uid 65534, not to uid 0"* ]]; then
    echo "ok: foreign: exit code $rc, $out"
  else
    echo "FAIL: foreign: wanted exit code 125 and \"belongs to uid 65534\", got $rc: $out"
    failures=$((failures + 1))
  fi
else
  echo "skipped case: foreign (a prefix of another user's takes root to make)"
fi
# A root whose making fails (a mirror that refuses every connection: port 9, where nothing
# listens) leaves nothing that looks made, and scripts/wine10 refuses it.
setup=$(dirname "$wine10")/wine10-setup.sh
if [ "$(id -u)" = 0 ] && command -v mmdebstrap >/dev/null; then
  dir=$scratch/failed_make
  mkdir -p "$dir/w32"
  printf 'mode=native\nkernel=runs-i386\nwhy=made up by the test\n' >"$dir/w32/mode"
  rc=0
  out=$(env ORVANE_WINE10_CACHE="$dir/cache" ORVANE_WINE32_CACHE="$dir/w32" \
          ORVANE_WINE10_MIRROR=http://127.0.0.1:9/debian TMPDIR="$dir" "$setup" 2>&1) || rc=$?
  left=$(cd "$dir/cache" && find . -mindepth 1 -maxdepth 1 ! -name .lock | sort | paste -sd' ')
  rc2=0
  out2=$(env -u ORVANE_WINE10_PREFIX ORVANE_WINE10_CACHE="$dir/cache" ORVANE_WINE32_CACHE="$dir/w32" \
           ORVANE_WINE10_MIRROR=http://127.0.0.1:9/debian "$wine10" cmd /c exit 2>&1) || rc2=$?
  if [ "$rc" != 0 ] && [[ "$out" = *"failed while making the Debian 13 root"* ]] && [ -z "$left" ] &&
     [ "$rc2" = 125 ] && [[ "$out2" = *"is not made"* ]]; then
    echo "ok: failed_make: exit code $rc, nothing left in the cache, wine10 then exits 125"
  else
    echo "FAIL: failed_make: set-up gave exit code $rc, left [$left] in the cache; wine10 then gave $rc2: $out2"
    printf '%s\n' "$out" | tail -n 5 | sed 's/^/    /'
    failures=$((failures + 1))
  fi
else
  echo "skipped case: failed_make (mmdebstrap's root mode takes root, and mmdebstrap)"
fi
if [ "$failures" = 0 ]; then echo "wine10 test: passed"; else echo "wine10 test: $failures case(s) failed"; exit 1; fi
