#!/usr/bin/env bash
# Long fuzz run: builds a libFuzzer target (i386, ASan and UBSan, run under qemu-i386),
# fuzzes for the given time and prints what it found.
#
# Usage: scripts/fuzz.sh [TARGET] [DURATION] [extra libFuzzer flags...]
#   TARGET    adapter_walk (default): the adapter walk over generated adapter records
#             host_schedule: the whole command under host fault schedules
#   DURATION  seconds, or a number with s, m or h (default 20m)
#        scripts/fuzz.sh differential [N] [FIRST_SEED]
#   the release DLL under Wine held to the shared object on N generated adapter machines
#   (default 1000) from FIRST_SEED on (default: one drawn from the clock, printed), both
#   builds made in their presets' folders; prints the time and the first chain that differs.
# Environment:
#   ORVANE_FUZZ_BUILD  build folder to configure and build in (default build/linux-i386)
#   ORVANE_FUZZ_WORK   where the corpus, crash artefacts and logs live
#                      (default build/fuzz/TARGET)
#
# The corpus grows across runs in $ORVANE_FUZZ_WORK/corpus and every run starts from it and
# the committed seeds (fuzz/corpus/TARGET). Crashes, leaks and timeouts land in
# $ORVANE_FUZZ_WORK/artifacts; to replay one: scripts/qemu-i386 <fuzzer> -detect_leaks=0
# <artefact>. Exits 1 when the run found something.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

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
  python3 tests/differential/differential_check.py build/linux-i386/bin/differential_runner scripts/wine32 \
    build/win32-wine/bin/differential_runner.exe "$work" "$first" "$count"
  status=$?
  set -e
  echo "fuzz: differential, $count chains from seed $first: $(( $(date +%s) - started )) s, exit status $status"
  exit $status
fi

target=adapter_walk
case "${1:-}" in
  adapter_walk|host_schedule) target=$1; shift ;;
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

build=${ORVANE_FUZZ_BUILD:-$root/build/linux-i386}
work=${ORVANE_FUZZ_WORK:-$root/build/fuzz/$target}
cd "$root"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset linux-i386 -B "$build" >/dev/null
fi
cmake --build "$build" -j2 --target "${target}_fuzzer"
fuzzer=$build/bin/${target}_fuzzer

mkdir -p "$work/corpus" "$work/artifacts" "$work/logs"
stamp=$(date +%Y%m%d-%H%M%S)
log=$work/logs/run-$stamp.log
marker=$work/logs/.start-$stamp
touch "$marker"

# A 32-bit program under qemu cannot list this file system's folders (readdir fails on
# 64-bit directory offsets), so libFuzzer never sees what its corpus folder holds: the
# earlier runs' inputs and the committed seeds go in through a list file instead.
seed_list=$work/logs/seeds-$stamp.txt
find "$root/fuzz/corpus/$target" "$work/corpus" -maxdepth 1 -type f | paste -sd, - >"$seed_list"
before=$(find "$work/corpus" -maxdepth 1 -type f | wc -l)

# LSan hangs under qemu-i386 (each fuzzer counts the heap blocks it checks itself); a smaller
# quarantine keeps ASan's heap inside what the emulated address space can map.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}:quarantine_size_mb=16"
echo "fuzz: $target, $seconds s, $before inputs in $work/corpus, log $log"
set +e
"$root/scripts/qemu-i386" "$fuzzer" -max_total_time="$seconds" -detect_leaks=0 -print_final_stats=1 \
  -timeout=60 -artifact_prefix="$work/artifacts/" -seed_inputs=@"$seed_list" "$@" "$work/corpus" \
  >"$log" 2>&1
status=$?
set -e

stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -n 1; }
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
after=$(find "$work/corpus" -maxdepth 1 -type f | wc -l)
echo "fuzz: libFuzzer exit status $status"
echo "fuzz: seed $(sed -n 's/^INFO: Seed: //p' "$log" | head -n 1)"
echo "fuzz: executions $(stat number_of_executed_units), $(stat average_exec_per_sec) per second"
echo "fuzz: coverage $(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$last" || echo 'n/a')  (edges, features)"
echo "fuzz: corpus $before -> $after inputs, peak RSS $(stat peak_rss_mb) MB"
found=$(find "$work/artifacts" -maxdepth 1 -type f -newer "$marker" | sort)
rm -f "$marker"
if [ -z "$found" ] && [ "$status" -eq 0 ]; then
  echo "fuzz: found nothing"
  exit 0
fi
echo "fuzz: FOUND:"
grep -m 3 -E 'property broken|host schedule run failed|ERROR: [A-Za-z]+Sanitizer|runtime error|CHECK failed|libFuzzer: (deadly signal|out-of-memory|timeout)' "$log" \
  | sed 's/^/  /' || true
for artefact in $found; do echo "  artefact $artefact"; done
exit 1
