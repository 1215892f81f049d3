#!/usr/bin/env bash
# Installs what the build needs (Debian, as root), then configures and builds
# one preset: default (the normal build), asan, tsan or bench; "deps" only
# installs.
set -euo pipefail
preset=${1:-default}
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ python3 pkg-config binutils libssl-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev libdw-dev tzdata locales
          libcurl4-openssl-dev libisal-dev openssl qpdf pigz libglib2.0-dev gdb curl
          apache2-utils abigail-tools dpkg-dev debhelper lintian doxygen)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale lets the tests prove that formatting and parsing
# ignore LC_NUMERIC.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || echo "setup: de_DE.UTF-8 not generated"
fi

[ "$preset" = deps ] && exit 0

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
