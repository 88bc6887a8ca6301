#!/usr/bin/env bash
# Long fuzz run: builds a libFuzzer target (i386, ASan and UBSan), fuzzes for the given time
# in this machine's i386 mode (scripts/run-i386: natively with ASan's leak checker on, or
# under qemu-i386 without it) and prints what it found.
#
# Usage: scripts/fuzz.sh [--workers N] [TARGET] [DURATION] [extra libFuzzer flags...]
#   TARGET     adapter_walk (default): the adapter walk over generated adapter records
#              host_schedule: the whole command under host fault schedules
#              plugin_outputs: the judge under whatever a plug-in leaves in its outputs
#   DURATION   seconds, or a number with s, m or h (default 20m)
#   --workers  N fuzzing processes side by side (default 1), sharing one corpus, each with a
#              seed of its own; for machines with cores to spare
#        scripts/fuzz.sh differential [N] [FIRST_SEED]
#   the release DLL under Wine held to the shared object on N generated adapter machines
#   (default 1000) from FIRST_SEED on (default: one drawn from the clock, printed), both
#   builds made in their presets' folders; prints the time and the first chain that differs.
# Environment:
#   ORVANE_FUZZ_BUILD  build folder to configure and build in (default build/linux-i386)
#   ORVANE_FUZZ_WORK   where the corpus, crash artefacts and logs live
#                      (default build/fuzz/TARGET)
#   ORVANE_FUZZ_SLICE  seconds a fuzzing process runs before a new one takes over with the
#                      corpus so far, its workers' finds included (default: the whole run)
#   ORVANE_I386_MODE   native or emulated, as for scripts/run-i386
#
# The corpus grows across runs in $ORVANE_FUZZ_WORK/corpus and every slice starts from it
# and the committed seeds (fuzz/corpus/TARGET). Crashes, leaks and timeouts land in
# $ORVANE_FUZZ_WORK/artifacts; to replay one: scripts/run-i386 <fuzzer> <artefact>. Exits 1
# when the run found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
workers=1
if [ "${1:-}" = --workers ]; then
  workers=${2:-}
  if ! [[ "$workers" =~ ^[1-9][0-9]*$ ]]; then
    echo "fuzz: --workers takes a number of processes, not '$workers'" >&2
    exit 2
  fi
  shift 2
fi

if [ "${1:-}" = differential ]; then
  count=${2:-1000}
  first=${3:-$(( $(date +%s%N) % 1000000007 ))}
  if ! [[ "$count" =~ ^[0-9]+$ && "$first" =~ ^[0-9]+$ ]] || [ "$count" -eq 0 ]; then
    echo "fuzz: differential takes a number of chains and a first seed, not '$count' '$first'" >&2
    exit 2
  fi
  cd "$root"
  for preset in linux-i386 win32-wine; do
    [ -f "build/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null
    cmake --build "build/$preset" -j2 --target differential_runner
  done
  work=${ORVANE_FUZZ_WORK:-$root/build/fuzz/differential}
  echo "fuzz: differential, $count chains from seed $first, outputs in $work"
  started=$(date +%s)
  set +e
  python3 tests/differential/differential_check.py build/linux-i386/bin/differential_runner build/win32-wine/wine32 \
    build/win32-wine/bin/differential_runner.exe "$work" "$first" "$count"
  status=$?
  set -e
  echo "fuzz: differential, $count chains from seed $first: $(( $(date +%s) - started )) s, exit status $status"
  exit $status
fi

target=adapter_walk
case "${1:-}" in
  adapter_walk|host_schedule|plugin_outputs) target=$1; shift ;;
esac
duration=${1:-20m}
shift || true

case "$duration" in
  *h) seconds=$(( ${duration%h} * 3600 )) ;;
  *m) seconds=$(( ${duration%m} * 60 )) ;;
  *s) seconds=${duration%s} ;;
  *) seconds=$duration ;;
esac
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "fuzz: DURATION must be seconds or a number with s, m or h, not '$duration'" >&2
  exit 2
fi

slice=${ORVANE_FUZZ_SLICE:-}
if [ -n "$slice" ] && { ! [[ "$slice" =~ ^[0-9]+$ ]] || [ "$slice" -eq 0 ]; }; then
  echo "fuzz: ORVANE_FUZZ_SLICE must be a number of seconds, not '$slice'" >&2
  exit 2
fi

build=${ORVANE_FUZZ_BUILD:-$root/build/linux-i386}
work=${ORVANE_FUZZ_WORK:-$root/build/fuzz/$target}
cd "$root"
scripts/setup.sh --packages-only >&2   # runs no Windows program; records the i386 mode
mode=$(scripts/run-i386 --mode) || exit 2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset linux-i386 -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target "${target}_fuzzer"
fuzzer=$build/bin/${target}_fuzzer

# Natively ASan's leak checker judges every input as well. Under qemu-i386 it hangs (each
# fuzzer counts the heap blocks it checks itself), and a smaller quarantine keeps ASan's heap
# well inside what the emulated address space can map.
: "${slice:=$seconds}"
if [ "$mode" = native ]; then
  leaks=1
else
  leaks=0
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
fi

mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
stamp=$(date +%Y%m%d-%H%M%S)
logs=$work/logs/run-$stamp
mkdir -p "$logs"
marker=$logs/.start
touch "$marker"
found_flag=$logs/.found
base_seed=$(( $(date +%s%N) % 1000000007 ))
before=$(find "$work/corpus" -maxdepth 1 -type f | wc -l)
scripts/run-i386 --describe
echo "fuzz: $target, $seconds s, $workers worker(s), slices of at most $slice s, $before inputs in $work/corpus, logs in $logs"
deadline=$(( $(date +%s) + seconds ))

# worker W: fuzzes in slices until the deadline, or until any worker has found something.
# Every slice is a new process that starts from the committed seeds and the corpus as it is
# then (other workers' finds included), with a seed of its own.
worker() {
  local w=$1 k=0 left status seeds log
  while :; do
    [ ! -e "$found_flag" ] || return 0
    left=$(( deadline - $(date +%s) ))
    [ "$left" -gt 0 ] || return 0
    [ "$left" -le "$slice" ] || left=$slice
    k=$((k + 1))
    log=$logs/w$w-s$k.log
    # A 32-bit program under qemu cannot list this file system's folders (readdir fails on
    # 64-bit directory offsets), so libFuzzer never sees what its corpus folder holds: the
    # earlier inputs and the committed seeds go in through a list file instead, in both modes.
    seeds=$logs/w$w-s$k.seeds
    find "$root/fuzz/corpus/$target" "$work/corpus" -maxdepth 1 -type f | paste -sd, - >"$seeds"
    status=0
    scripts/run-i386 "$fuzzer" -max_total_time="$left" -detect_leaks=$leaks -print_final_stats=1 \
      -timeout=60 -seed=$(( (base_seed + 7919 * w + 104729 * k) % 4294967291 + 1 )) \
      -artifact_prefix="$work/artifacts/" -seed_inputs=@"$seeds" ${extra[@]+"${extra[@]}"} "$work/corpus" \
      >"$log" 2>&1 &
    echo $! >"$log.pid"
    wait $! || status=$?
    echo "$status" >"$log.status"
    if [ "$status" != 0 ] || [ -n "$(find "$work/artifacts" -maxdepth 1 -type f -newer "$marker")" ]; then
      touch "$found_flag"
      return 0
    fi
  done
}
extra=("$@")
started=$(date +%s)
pids=()
for w in $(seq 1 "$workers"); do
  worker "$w" &
  pids+=($!)
done
# Once one worker has found something, the others' slices are stopped rather than left to
# run out their time.
while :; do
  alive=0
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" = 1 ] || break
  if [ -e "$found_flag" ]; then
    for f in "$logs"/*.pid; do
      [ -e "${f%.pid}.status" ] || { touch "${f%.pid}.stopped"; kill "$(cat "$f")" 2>/dev/null || true; }
    done
  fi
  sleep 1
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
elapsed=$(( $(date +%s) - started ))

# Totals over every slice's log.
sum_stat() { cat "$logs"/*.log | sed -n "s/^stat::$1: *//p" | awk '{ t += $1 } END { print t + 0 }'; }
max_stat() { cat "$logs"/*.log | sed -n "s/^stat::$1: *//p" | awk 'BEGIN { m = 0 } $1 > m { m = $1 } END { print m }'; }
runs=$(sum_stat number_of_executed_units)
slices=$(ls "$logs"/*.log | wc -l)
cov=$(cat "$logs"/*.log | grep -oE 'cov: [0-9]+ ft: [0-9]+' | sort -t' ' -k2,2n -k4,4n | tail -n 1 || true)
after=$(find "$work/corpus" -maxdepth 1 -type f | wc -l)
echo "fuzz: $slices slice(s) in $elapsed s, libFuzzer exit statuses: $(cat "$logs"/*.log.status | sort | uniq -c | awk '{ printf "%s%s x%s", sep, $2, $1; sep = ", " }')"
echo "fuzz: seeds from $base_seed on"
echo "fuzz: executions $runs, $(( runs / (elapsed > 0 ? elapsed : 1) )) per second ($workers worker(s), $mode)"
echo "fuzz: coverage ${cov:-n/a}  (edges, features; the best slice)"
echo "fuzz: corpus $before -> $after inputs, peak RSS $(max_stat peak_rss_mb) MB (the largest slice)"
found=$(find "$work/artifacts" -maxdepth 1 -type f -newer "$marker" | sort)
if [ -z "$found" ] && [ ! -e "$found_flag" ]; then
  echo "fuzz: found nothing"
  exit 0
fi
echo "fuzz: FOUND:"
for log in "$logs"/*.log; do
  [ ! -e "$log.stopped" ] || continue
  [ "$(cat "$log.status")" != 0 ] || [ -n "$found" ] || continue
  grep -m 4 -E 'property broken|host schedule run failed|heap holds|^  leak: |^  host: |ERROR: [A-Za-z]+Sanitizer|runtime error|CHECK failed|libFuzzer: (deadly signal|out-of-memory|timeout)' "$log" \
    | sed "s|^|  ${log##*/}: |" || true
done
for artefact in $found; do echo "  artefact $artefact"; done
exit 1
