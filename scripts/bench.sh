#!/usr/bin/env bash
# Builds the benchmarks in Release mode, runs them and prints each pair
# "qvlib vs peer" with the ratio. Give benchmark program names to run only
# those (for example: scripts/bench.sh error_bench).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh bench
out=build/bench/results
mkdir -p "$out"
programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  for f in build/bench/bench/*_bench; do programs+=("$(basename "$f")"); done
fi
for p in "${programs[@]}"; do
  echo "== $p"
  "build/bench/bench/$p" --benchmark_format=json --benchmark_out="$out/$p.json" \
    --benchmark_out_format=json ${BENCH_ARGS:-} >/dev/null
done
python3 scripts/bench_pairs.py "$out"/*.json
