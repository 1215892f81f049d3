#!/usr/bin/env bash
# Builds the benchmarks in Release mode, runs them and prints each pair
# "qvlib vs peer" with the ratio. Give benchmark program names to run only
# those (for example: scripts/bench.sh error_bench). Extra Google Benchmark
# flags go in BENCH_ARGS (for example BENCH_ARGS=--benchmark_repetitions=5;
# the pairs then use the medians).
#
# Every benchmark runs in a process of its own, so that one side never
# inherits the heap the other left behind, and single-threaded programs are
# pinned to one core: on a shared machine, moving between cores changes a
# 20 ns figure by half.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
out=build/bench/results
rm -rf "$out"
mkdir -p "$out"
# Programs that measure several threads and need every core.
threaded=" channel_bench mutex_bench rwlock_bench thread_bench "
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$(($(nproc) - 1))"); fi
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for f in build/bench/bench/*_bench; do programs+=("$(basename "$f")"); done
fi
for p in "${programs[@]}"; do
  echo "== $p"
  run=("build/bench/bench/$p")
  [[ "$threaded" == *" $p "* ]] || run=("${pin[@]}" "${run[@]}")
  i=0
  while IFS= read -r name; do
    filter="^$(printf '%s' "$name" | sed 's/[][\\.^$*+?(){}|]/\\&/g')\$"
    "${run[@]}" --benchmark_filter="$filter" --benchmark_format=json \
      --benchmark_out="$out/$p.$i.json" --benchmark_out_format=json ${BENCH_ARGS:-} >/dev/null
    i=$((i + 1))
  done < <("build/bench/bench/$p" --benchmark_list_tests)
done
python3 scripts/bench_pairs.py "$out"/*.json
