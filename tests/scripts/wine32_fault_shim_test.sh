#!/bin/sh
# usage: wine32_fault_shim_test.sh WINE32 PROGRAM
# Runs the faulting program under scripts/wine32: every fault must reach the program as
# Windows reports it. In the emulated mode it runs once more without the fault shim and
# reports what came out there, without judging it: whether the shim is needed depends on
# the qemu-i386 that setup fetched (one that fills in the trap number itself needs none).
# Ends with the line the test requires, printed only when the faults came out right.
set -u
wine32=$1 program=$2
mode_line=$("$wine32" --describe) || exit 1
echo "$mode_line"

out=$("$wine32" "$program" 2>&1)
rc=$?
echo "$out"
case "$out" in
  *"fault shim test: every fault reported as Windows reports it"*) ;;
  *) echo "wine32 fault shim: the faults were not reported as on Windows (exit code $rc)"; exit 1 ;;
esac
[ "$rc" = 0 ] || { echo "wine32 fault shim: the program exited $rc after passing"; exit 1; }

case "$mode_line" in
  "wine32: emulated"*)
    out=$(ORVANE_WINE32_FAULT_SHIM=off "$wine32" "$program" 2>&1)
    rc=$?
    echo "without the shim (exit code $rc):"
    echo "$out"
    case "$out" in
      *"every fault reported as Windows reports it"*)
        seen="the faults came out right: this qemu-i386 gives Wine the trap number itself" ;;
      *"exception 0xc000001d"*)
        seen="an access violation came out as an illegal instruction (0xC000001D): this qemu-i386 needs the shim" ;;
      *) seen="the program did not report its faults (exit code $rc)" ;;
    esac
    echo "wine32 fault shim: without the shim, $seen"
    echo "wine32 fault shim: faults reported as on Windows (emulated mode, with the shim)" ;;
  *) echo "wine32 fault shim: faults reported as on Windows (native mode, no shim involved)" ;;
esac
