#!/usr/bin/env bash
# Sets up, builds and runs every test of the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh default
ctest --preset default
