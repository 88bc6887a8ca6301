#!/bin/sh
# usage: wine32_fault_shim_test.sh WINE32 PROGRAM
# Runs the faulting program under scripts/wine32: every fault must reach the program as
# Windows reports it. In the emulated mode it runs once more without the fault shim, where
# the faults must come out wrong: otherwise the shim would be dead weight, or the program
# would no longer see what the shim mends. Ends with the line the test requires.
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
      *"exception 0xc0000005"*|*"every fault reported as Windows reports it"*)
        echo "wine32 fault shim: Wine reported an access violation without the shim"; exit 1 ;;
      *"exception 0xc000001d"*) ;;
      *) echo "wine32 fault shim: without the shim the program did not report its faults"; exit 1 ;;
    esac
    echo "wine32 fault shim: needed and working (emulated mode)" ;;
  *) echo "wine32 fault shim: faults reported as on Windows (native mode, no shim involved)" ;;
esac
