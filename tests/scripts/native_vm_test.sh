#!/usr/bin/env bash
# usage: native_vm_test.sh NATIVE_VM
# scripts/native-vm.sh: its refusals before anything boots (a VM not set up, a share path
# it cannot pass, bad arguments), each with its exit code and message; and, where the VM is
# set up on this machine, one boot that must hand back the command's exit status, its
# standard output and error apart and whole (a line written by reopening /dev/stdout
# included), its folder, and the environment it was given; and one stopped by its
# timeout. Prints one line per case, then "native-vm test: passed" when every case held.
set -u
vm=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/native_vm_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
verdict() {  # verdict NAME GOT WANT
  if [ "$2" = "$3" ]; then echo "ok: $1: $2"; else echo "FAIL: $1: got [$2], wanted [$3]"; failures=$((failures + 1)); fi
}

# Refusals. Columns: case, cache, prefix, arguments, wanted exit code and message start.
mkdir -p "$scratch/empty" "$scratch/with space"
while IFS='|' read -r name cache prefix args want; do
  rc=0
  # shellcheck disable=SC2086 # the table's arguments are words
  out=$(env ORVANE_WINE32_CACHE="$cache" ORVANE_WINE32_PREFIX="$prefix" "$vm" $args 2>&1 >/dev/null) || rc=$?
  out="$rc: $out"
  verdict "refused: $name" "${out:0:${#want}}" "$want"
done <<TABLE
not set up|$scratch/empty|$scratch/pfx|true|125: native-vm: the VM is not set up (
no command|$scratch/empty|$scratch/pfx||2: usage: native-vm.sh --setup
timeout without a number|$scratch/empty|$scratch/pfx|--timeout x true|2: usage: native-vm.sh --setup
setup with arguments|$scratch/empty|$scratch/pfx|--setup now|2: usage: native-vm.sh --setup
TABLE
# A share path with white space, which the list of shares could not hold.
rc=0
out=$(env ORVANE_WINE32_CACHE="$scratch/empty" ORVANE_WINE32_PREFIX="$scratch/with space/pfx" "$vm" true 2>&1) || rc=$?
verdict "refused: a share with white space" "$rc: $out" "125: native-vm: cannot share '$scratch/with space/pfx' with the VM: a path with white space"

# One boot, in the machine's own cache, where the VM is set up (and not inside the VM itself,
# where it would be emulated twice over).
if [ -n "${ORVANE_IN_VM:-}" ]; then
  echo "skipped case: a run in the VM (this already runs in the VM)"
elif ! [ -f "${ORVANE_WINE32_CACHE:-$HOME/.cache/orvane/wine-i386}/native-vm/kernel" ]; then
  echo "skipped case: a run in the VM (the VM is not set up here: scripts/native-vm.sh --setup)"
else
  rc=0
  ORVANE_TEST_WORD='two words' "$vm" --timeout 600 bash -c \
    'echo "out $ORVANE_TEST_WORD"; echo err >&2; echo "again" >/dev/stdout; pwd; echo "$ORVANE_IN_VM" >&2; exit 7' \
    >"$scratch/out" 2>"$scratch/err" || rc=$?
  verdict "run: exit status" "$rc" 7
  verdict "run: standard output" "$(tr '\n' '/' <"$scratch/out")" "out two words/again/$(cd "$(dirname "$vm")/.." && pwd)/"
  verdict "run: standard error" "$(head -n 2 "$scratch/err" | tr '\n' '/' | sed 's/, TCG, Linux [^/]*/, TCG, Linux K/')" \
    "err/qemu-system-x86_64 $(qemu-system-x86_64 --version | sed -n '1s/^QEMU emulator version \([0-9.]*\).*/\1/p'), TCG, Linux K/"
  kept=$(sed -n 's/.* console log is kept in \(.*\)\/console.log$/\1/p' "$scratch/err")
  if [ -n "$kept" ] && [ -s "$kept/console.log" ]; then
    verdict "run: console log kept" yes yes
    rm -rf "$kept"
  else
    verdict "run: console log kept" "no: $(tail -n 1 "$scratch/err")" yes
  fi
  # A VM that runs past its time is stopped, and says so.
  rc=0
  out=$("$vm" --timeout 2 true 2>&1) || rc=$?
  kept=$(printf '%s\n' "$out" | sed -n 's/.* console log is kept in \(.*\)\/console.log:$/\1/p')
  verdict "timed out" "$rc: $(printf '%s\n' "$out" | head -n 1 | sed 's/ kept in .*//')" \
    "125: native-vm: the VM gave no exit status for the command (timed out after 2 s); its console log is"
  [ -z "$kept" ] || rm -rf "$kept"
fi

if [ "$failures" = 0 ]; then echo "native-vm test: passed"; else echo "native-vm test: $failures case(s) failed"; exit 1; fi
