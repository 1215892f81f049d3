#!/usr/bin/env bash
# Sets up, builds and runs every test of the normal build but the slow ones
# (label "slow": minutes or gigabytes each); with --slow, runs just those.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh default
if [ "${1:-}" = --slow ]; then
  ctest --preset slow
else
  ctest --preset default
fi
