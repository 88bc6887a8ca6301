#!/usr/bin/env bash
# usage: run_i386_test.sh RUN_I386
# scripts/run-i386 without running an i386 program: the mode it picks from the record setup
# leaves (the host's and the VM's apart) and from ORVANE_I386_MODE, its refusals, and the leak
# checker's setting it hands the program in each mode. A stand-in for the qemu-i386 that setup
# fetches says what it was asked to run. Prints one line per case, then "run-i386 test: passed" when every
# case held.
set -u
run_i386=$(realpath "$1")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/run_i386_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
verdict() {  # verdict NAME GOT WANT
  if [ "$2" = "$3" ]; then echo "ok: $1: $2"; else echo "FAIL: $1: got [$2], wanted [$3]"; failures=$((failures + 1)); fi
}
mkdir -p "$scratch/bin"
cat >"$scratch/bin/qemu-i386" <<'SH'
#!/bin/sh
echo "qemu ran $* with ASAN_OPTIONS=$ASAN_OPTIONS"
SH
chmod 755 "$scratch/bin/qemu-i386"
# A native "program": says what it was given.
cat >"$scratch/bin/program" <<'SH'
#!/bin/sh
echo "ran natively $* with ASAN_OPTIONS=$ASAN_OPTIONS"
SH
chmod 755 "$scratch/bin/program"

record() {  # record FOLDER MODE KERNEL WHY: the record, and the qemu-i386 beside it
  mkdir -p "$1/qemu-user" && printf 'mode=%s\nkernel=%s\nwhy=%s\n' "$2" "$3" "$4" >"$1/i386-mode" &&
    ln -s "$scratch/bin/qemu-i386" "$1/qemu-user/qemu-i386" && echo 10.0.2 >"$1/qemu-user/version"
}
record "$scratch/runs" native runs-i386 "this kernel runs 32-bit code"
record "$scratch/none" emulated no-i386 "this kernel runs no 32-bit code"
record "$scratch/unknown" emulated unknown "could not run the kernel's 32-bit probe"
record "$scratch/odd" sideways runs-i386 "this kernel runs 32-bit code"
mkdir -p "$scratch/missing"
record "$scratch/no-qemu" emulated no-i386 "this kernel runs no 32-bit code"
rm "$scratch/no-qemu/qemu-user/qemu-i386" "$scratch/no-qemu/qemu-user/version"
# The VM's record lies beside the host's, and is the only one read inside the VM.
record "$scratch/vm" emulated no-i386 "the host runs none"
record "$scratch/vm/native-vm" native runs-i386 "the VM runs i386"

# run CACHE [VAR=VALUE...] -- ARGS...: run-i386's exit code and output, one line.
run() {
  local cache=$1 out rc=0
  shift
  local -a vars=()
  while [ "$1" != -- ]; do vars+=("$1"); shift; done
  shift
  out=$(env -u ORVANE_I386_MODE -u ORVANE_IN_VM -u ASAN_OPTIONS PATH="$scratch/bin:$PATH" \
          ORVANE_WINE32_CACHE="$scratch/$cache" ${vars[@]+"${vars[@]}"} "$run_i386" "$@" 2>&1) || rc=$?
  echo "$rc: $out"
}

# The mode line. Columns: case | record | ORVANE_I386_MODE | wanted exit code and output.
while IFS='|' read -r name cache asked want; do
  verdict "describe: $name" "$(run "$cache" ${asked:+ORVANE_I386_MODE=$asked} -- --describe)" "$want"
done <<TABLE
recorded native|runs||0: i386: native (this kernel runs 32-bit code)
recorded emulated|none||0: i386: emulated under qemu-i386 10.0.2 (this kernel runs no 32-bit code)
probe could not run|unknown||0: i386: emulated under qemu-i386 10.0.2 (could not run the kernel's 32-bit probe)
emulated asked on a native kernel|runs|emulated|0: i386: emulated under qemu-i386 10.0.2 (chosen by ORVANE_I386_MODE; this kernel runs 32-bit code)
native asked on a native kernel|runs|native|0: i386: native (chosen by ORVANE_I386_MODE; this kernel runs 32-bit code)
native asked without 32-bit mode|none|native|125: run-i386: ORVANE_I386_MODE=native, but this kernel runs no 32-bit code: use emulated or auto
native asked, kernel unknown|unknown|native|0: i386: native (chosen by ORVANE_I386_MODE; could not run the kernel's 32-bit probe)
no record|missing||125: run-i386: no i386 mode recorded in $scratch/missing/i386-mode: run scripts/setup.sh
no record, native asked|missing|native|125: run-i386: no i386 mode recorded in $scratch/missing/i386-mode: run scripts/setup.sh
no record, emulated asked|missing|emulated|0: i386: emulated under qemu-i386 (not set up) (chosen by ORVANE_I386_MODE)
emulated, qemu not set up|no-qemu||0: i386: emulated under qemu-i386 (not set up) (this kernel runs no 32-bit code)
unknown mode recorded|odd||125: run-i386: $scratch/odd/i386-mode names the mode 'sideways', which this script does not know: run scripts/setup.sh
unknown mode asked|runs|sideways|125: run-i386: ORVANE_I386_MODE must be native, emulated or auto, not 'sideways'
TABLE
verdict "describe: inside the VM" "$(run vm ORVANE_IN_VM="qemu, TCG" -- --describe)" "0: i386: native (the VM runs i386)"
verdict "describe: the host beside the VM" "$(run vm -- --describe)" \
  "0: i386: emulated under qemu-i386 10.0.2 (the host runs none)"

# What the program is started with. Columns: case | record | ORVANE_I386_MODE | ASAN_OPTIONS
# (- for unset) | wanted.
while IFS='|' read -r name cache asked asan want; do
  vars=()
  [ -z "$asked" ] || vars+=("ORVANE_I386_MODE=$asked")
  [ "$asan" = - ] || vars+=("ASAN_OPTIONS=$asan")
  verdict "run: $name" "$(run "$cache" ${vars[@]+"${vars[@]}"} -- program a 'b c')" "$want"
done <<TABLE
native, leak checker on|runs||-|0: ran natively a b c with ASAN_OPTIONS=detect_leaks=1
native, other options kept|runs||quarantine_size_mb=16|0: ran natively a b c with ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16
native, leak checker turned off by the caller|runs||detect_leaks=0|0: ran natively a b c with ASAN_OPTIONS=detect_leaks=0
native, caller's setting among others|runs||x=1:detect_leaks=0|0: ran natively a b c with ASAN_OPTIONS=x=1:detect_leaks=0
emulated, leak checker off|none||-|0: qemu ran program a b c with ASAN_OPTIONS=detect_leaks=0
emulated, asked for the leak checker|none||detect_leaks=1|0: qemu ran program a b c with ASAN_OPTIONS=detect_leaks=1:detect_leaks=0
emulated by choice on a native kernel|runs|emulated|-|0: qemu ran program a b c with ASAN_OPTIONS=detect_leaks=0
TABLE
verdict "run: qemu not set up" "$(run no-qemu -- program)" \
  "125: run-i386: $scratch/no-qemu/qemu-user/qemu-i386 is missing or cannot be run: run scripts/setup.sh"
verdict "run: qemu not set up, emulated asked" "$(run missing ORVANE_I386_MODE=emulated -- program)" \
  "125: run-i386: $scratch/missing/qemu-user/qemu-i386 is missing or cannot be run: run scripts/setup.sh with ORVANE_I386_MODE=emulated"
verdict "run: no program" "$(run runs --)" "125: usage: run-i386 PROGRAM [ARGS...] | --describe | --mode"
verdict "mode: native" "$(run runs -- --mode)" "0: native"
verdict "mode: emulated" "$(run none -- --mode)" "0: emulated"

if [ "$failures" = 0 ]; then echo "run-i386 test: passed"; else echo "run-i386 test: $failures case(s) failed"; exit 1; fi
