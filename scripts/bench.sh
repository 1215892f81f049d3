#!/usr/bin/env bash
# Builds the benchmarks in Release mode, runs them and prints each pair
# "qvlib vs peer" with the ratio. Give benchmark program names to run only
# those (for example: scripts/bench.sh error_bench). Extra Google Benchmark
# flags go in BENCH_ARGS.
#
# Every benchmark runs in a process of its own, so that one side never
# inherits the heap the other left behind, and single-threaded programs are
# pinned to one core: on a shared machine, moving between cores changes a
# 20 ns figure by half. The machine also has slow and fast spells, so each
# program's benchmarks run BENCH_ROUNDS times (3 by default), the two sides
# of a pair one after the other, and the pairs compare medians.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
out=build/bench/results
rm -rf "$out"
mkdir -p "$out"
# Programs that measure several threads and need every core.
threaded=" channel_bench daemon_bench mutex_bench rwlock_bench server_bench ssl_bench thread_bench "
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
  mapfile -t names < <("build/bench/bench/$p" --benchmark_list_tests)
  for round in $(seq "${BENCH_ROUNDS:-3}"); do
    for i in "${!names[@]}"; do
      filter="^$(printf '%s' "${names[$i]}" | sed 's/[][\\.^$*+?(){}|]/\\&/g')\$"
      "${run[@]}" --benchmark_filter="$filter" --benchmark_format=json \
        --benchmark_out="$out/$p.$i.$round.json" --benchmark_out_format=json ${BENCH_ARGS:-} \
        >/dev/null
    done
  done
done
python3 scripts/bench_pairs.py "$out"/*.json
