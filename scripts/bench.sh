#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers, runs them in this machine's i386 mode (scripts/run-i386) and
# prints each measurement against its floor as ratios of CPU time. Not part of the test
# suite: it takes minutes, and its numbers are for reading, not for passing or failing.
#
# Extra arguments go to the benchmark program, e.g. --benchmark_filter=Command.
#   ORVANE_BENCH_DIR   build directory (default build/linux-i386-bench)
#   ORVANE_BENCH_REPS  repetitions, randomly interleaved so that a burst of load on a
#                      shared machine hits every benchmark alike; bench/ratios.py compares the
#                      fastest repetitions (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh --packages-only   # runs no Windows program: Wine is not readied, the i386 mode is
dir="${ORVANE_BENCH_DIR:-$root/build/linux-i386-bench}"
reps="${ORVANE_BENCH_REPS:-5}"
cmake --preset linux-i386-bench -B "$dir" >/dev/null
cmake --build "$dir" --target orvane-bench
out="$dir/bench.json"
scripts/run-i386 "$dir/bin/orvane-bench" \
  --benchmark_repetitions="$reps" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json "$@"
echo
python3 bench/ratios.py "$out" | tee "$dir/bench-ratios.txt"
