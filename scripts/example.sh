#!/usr/bin/env bash
# Sets up, builds and runs the example program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh default
./build/default/examples/qvinfo
