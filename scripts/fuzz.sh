#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs one: scripts/fuzz.sh NAME [SECONDS]
# (NAME as in fuzz/NAME_fuzz.cpp; 600 seconds by default). New inputs go to
# build/fuzz/corpus/NAME; crashes to build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: scripts/fuzz.sh NAME [SECONDS]}
seconds=${2:-600}
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
fi
bash scripts/setup.sh deps  # the other build dependencies
cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVLIB_LIBFUZZER=ON -DQVLIB_SANITIZE=address,undefined \
  -DQVLIB_TESTS=OFF -DQVLIB_BENCH=OFF -DQVLIB_EXAMPLES=OFF -DQVLIB_WERROR=OFF >/dev/null
cmake --build build/fuzz --target "${name}_fuzz"
work=build/fuzz/corpus/$name
mkdir -p "$work" "fuzz/corpus/$name"
cd build/fuzz
"./fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  "corpus/$name" "../../fuzz/corpus/$name"
