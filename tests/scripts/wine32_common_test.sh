#!/usr/bin/env bash
# usage: wine32_common_test.sh WINE32_COMMON
# What scripts/setup.sh and scripts/wine32 share (scripts/wine32-common.sh), without running
# Wine: the paths made of ORVANE_WINE32_PREFIX and ORVANE_WINE32_CACHE, the kernel probe's
# three answers, and the mode chosen from the record setup leaves, the host's and the VM's
# (scripts/native-vm.sh) apart. Prints one line per
# case, then "wine32-common test: passed" when every case held.
set -u
common=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wine32_common_test.XXXXXX") || exit 1
noexec=""
cleanup() { [ -z "$noexec" ] || umount "$noexec" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
failures=0
verdict() {  # verdict NAME GOT WANT
  if [ "$2" = "$3" ]; then echo "ok: $1: $2"; else echo "FAIL: $1: got [$2], wanted [$3]"; failures=$((failures + 1)); fi
}
# Runs SNIPPET in a fresh shell that has sourced the common part in FOLDER, with the
# environment given before it.
in_shell() {  # in_shell FOLDER SNIPPET [VAR=VALUE...]
  local folder=$1 snippet=$2
  shift 2
  (cd "$folder" && env -u ORVANE_WINE32_MODE -u ORVANE_WINE32_PREFIX -u ORVANE_WINE32_CACHE -u ORVANE_IN_VM "$@" \
     bash -c '. "$0" && '"$snippet" "$common" 2>&1)
}

# Paths: absolute against the caller's folder, no trailing slash, the emulated prefix beside
# the native one. Columns: case, folder, prefix, cache, wanted native | emulated | cache.
mkdir -p "$scratch/run"
while IFS='|' read -r name folder prefix cache want; do
  got=$(in_shell "$folder" 'echo "$wine32_native_prefix|$wine32_emulated_prefix|$wine32_cache_root"' \
          ORVANE_WINE32_PREFIX="$prefix" ORVANE_WINE32_CACHE="$cache")
  verdict "paths: $name" "$got" "$want"
done <<TABLE
trailing slash|$scratch/run|/x/pfx/|/x/cache/|/x/pfx|/x/pfx-emulated|/x/cache
several slashes|$scratch/run|//x//pfx//|/x//cache//|/x/pfx|/x/pfx-emulated|/x/cache
relative|$scratch/run|pfx|c/wine/|$scratch/run/pfx|$scratch/run/pfx-emulated|$scratch/run/c/wine
dot and dot-dot|$scratch/run|./a/../pfx/.|../cache|$scratch/run/pfx|$scratch/run/pfx-emulated|$scratch/cache
TABLE

# Nested prefixes are refused, either way round. The second: the emulated prefix's name is
# a link into the native one.
mkdir -p "$scratch/n/pfx/inner" && ln -s "$scratch/n/pfx/inner" "$scratch/n/pfx-emulated"
while IFS='|' read -r name prefix want; do
  got=$(in_shell "$scratch/run" 'ORVANE_WINE32_MODE=emulated wine32_resolve_mode; echo "returned $?"' ORVANE_WINE32_PREFIX="$prefix")
  case "$got" in
    *"$want"*"returned 1") verdict "nested: $name" refused refused ;;
    *) verdict "nested: $name" "$got" "refused: ...$want..." ;;
  esac
done <<TABLE
the root as prefix|/|would put the emulated prefix, /-emulated, inside it
emulated prefix linked inside|$scratch/n/pfx|would put the emulated prefix, $scratch/n/pfx/inner, inside it
TABLE

# The probe: run where exec is allowed it answers for the kernel, which is either answer
# but never "unknown"; where it cannot run it says so and never blames the kernel.
got=$(in_shell "$scratch" 'wine32_probe_kernel "$PWD"; echo "$wine32_kernel: $wine32_kernel_why"')
case "$got" in
  "runs-i386: this kernel runs 32-bit code") verdict "probe: exec allowed" "$got" "$got" ;;
  'no-i386: this kernel runs no 32-bit code: an i386 program'"'"'s exec gives "Exec format error"') verdict "probe: exec allowed" "$got" "$got" ;;
  *) verdict "probe: exec allowed" "$got" "runs-i386 or no-i386, said as such" ;;
esac
got=$(in_shell "$scratch" 'wine32_probe_kernel "$PWD/none"; echo "$wine32_kernel: $wine32_kernel_why"')
verdict "probe: no folder" "$got" "unknown: could not run the kernel's 32-bit probe: cannot make a file in $scratch/none"
if [ "$(id -u)" = 0 ] && mkdir -p "$scratch/noexec" && mount -t tmpfs -o noexec,size=1m tmpfs "$scratch/noexec" 2>/dev/null; then
  noexec=$scratch/noexec
  got=$(in_shell "$scratch" 'wine32_probe_kernel "$PWD/noexec"; echo "$wine32_kernel: $wine32_kernel_why"')
  verdict "probe: noexec folder" "$got" "unknown: could not run the kernel's 32-bit probe in $scratch/noexec: Permission denied"
else
  echo "skipped case: probe: noexec folder (mounting a noexec tmpfs takes root)"
fi

# The mode from the record: auto takes the recorded one; a forced mode is taken unless the
# kernel is known to refuse it; without a record, auto asks for setup. Columns: case,
# record (kernel, or "none"), ORVANE_WINE32_MODE, wanted result.
while IFS='|' read -r name kernel asked want; do
  cache=$scratch/record-$name
  mkdir -p "$cache"
  if [ "$kernel" != none ]; then
    in_shell "$scratch" 'wine32_kernel=$KERNEL wine32_kernel_why="kernel said $KERNEL"; wine32_record_write "$(wine32_mode_for_kernel)"' \
      ORVANE_WINE32_CACHE="$cache" KERNEL="$kernel" >/dev/null
  fi
  got=$(in_shell "$scratch" 'if wine32_resolve_mode 2>/dev/null; then echo "$wine32_mode ($wine32_mode_why)"; else echo refused; fi' \
          ORVANE_WINE32_CACHE="$cache" ORVANE_WINE32_MODE="$asked")
  verdict "record: $name" "$got" "$want"
done <<'TABLE'
kernel runs i386, auto|runs-i386|auto|native (kernel said runs-i386)
kernel runs none, auto|no-i386|auto|emulated (kernel said no-i386)
probe could not run, auto|unknown|auto|emulated (kernel said unknown; emulated runs on either kind of kernel)
kernel runs none, native asked|no-i386|native|refused
probe could not run, native asked|unknown|native|native (chosen by ORVANE_WINE32_MODE; kernel said unknown)
kernel runs i386, emulated asked|runs-i386|emulated|emulated (chosen by ORVANE_WINE32_MODE; kernel said runs-i386)
no record, auto|none|auto|refused
no record, emulated asked|none|emulated|emulated (chosen by ORVANE_WINE32_MODE)
TABLE

# The VM of scripts/native-vm.sh shares the host's cache: its set-up (native, its kernel
# runs 32-bit code) and the host's (emulated) each keep their own record, in either order.
# Columns: case, the order of the two set-ups, then what the host and the VM read after both.
while IFS='|' read -r name order want; do
  cache=$scratch/vm-$name
  mkdir -p "$cache"
  for who in $order; do
    if [ "$who" = vm ]; then
      in_shell "$scratch" 'wine32_kernel=runs-i386 wine32_kernel_why="the VM runs i386"; wine32_record_write native' \
        ORVANE_WINE32_CACHE="$cache" ORVANE_IN_VM="qemu, TCG" >/dev/null
    else
      in_shell "$scratch" 'wine32_kernel=no-i386 wine32_kernel_why="the host runs none"; wine32_record_write emulated' \
        ORVANE_WINE32_CACHE="$cache" >/dev/null
    fi
  done
  host=$(in_shell "$scratch" 'wine32_resolve_mode && echo "$wine32_mode ($wine32_mode_why)"' ORVANE_WINE32_CACHE="$cache")
  vm=$(in_shell "$scratch" 'wine32_resolve_mode && d=$(wine32_describe) && echo "${d/ $wine32_version / }"' \
         ORVANE_WINE32_CACHE="$cache" ORVANE_IN_VM="qemu, TCG")
  verdict "records of host and VM: $name" "$host | $vm" "$want"
done <<'TABLE'
host first|host vm|emulated (the host runs none) | wine32: native WoW64 Wine in a VM (qemu, TCG) (the VM runs i386)
VM first|vm host|emulated (the host runs none) | wine32: native WoW64 Wine in a VM (qemu, TCG) (the VM runs i386)
TABLE

if [ "$failures" = 0 ]; then echo "wine32-common test: passed"; else echo "wine32-common test: $failures case(s) failed"; exit 1; fi
