#!/usr/bin/env bash
# The test suite's fuzz run: a fixed seed and run count from the committed seed corpus,
# into a scratch folder emptied first, so every run does the same work.
# Usage: short_run.sh FUZZER SCRATCH_DIR SEED_CORPUS_DIR RUNS
set -euo pipefail
fuzzer=$1 scratch=$2 seeds=$3 runs=$4
root=$(cd "$(dirname "$0")/.." && pwd)
rm -rf "$scratch"
mkdir -p "$scratch/corpus" "$scratch/artifacts"
# A 32-bit program under qemu cannot list this file system's folders (readdir fails on
# 64-bit directory offsets), so the seeds are handed over as a list of files, in both modes.
seed_list=$(find "$seeds" -maxdepth 1 -type f | sort | paste -sd, -)
# Natively ASan's leak checker judges every input too; under qemu-i386 it hangs, so it is off
# there and each fuzzer counts the heap blocks it checks itself, and a smaller quarantine
# keeps ASan's heap inside what the emulated address space can map.
mode=$("$root/scripts/run-i386" --mode) || exit 125
leaks=1
if [ "$mode" = emulated ]; then
  leaks=0
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16"
fi
# The fuzzer's comparisons hand libFuzzer addresses as well as input bytes, and a mutation
# may write one into an input; with the address space laid out anew at every start, two runs
# of one seed would part there. So the layout stays put where the kernel lets it.
fixed_layout=()
if setarch -R true 2>/dev/null; then fixed_layout=(setarch -R); fi
exec "${fixed_layout[@]}" "$root/scripts/run-i386" "$fuzzer" -seed=1 -runs="$runs" -detect_leaks=$leaks -print_final_stats=1 \
  -artifact_prefix="$scratch/artifacts/" -seed_inputs="$seed_list" "$scratch/corpus"
