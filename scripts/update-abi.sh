#!/usr/bin/env bash
# Rewrites abi/libqvlib.so.6.abi, the description of the released library
# that the "abi" test compares each build with, from the normal build. Run it
# on purpose only: when a release is cut, or when a new major version (a new
# SONAME) may break the interface; review the diff before committing it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh deps
cmake --preset default >/dev/null
cmake --build build/default --target qvlib
python3 scripts/abi.py dump build/default/libqvlib.so include/qvlib abi/libqvlib.so.6.abi
git --no-pager diff --stat -- abi/libqvlib.so.6.abi || true
