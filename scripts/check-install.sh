#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds a consumer
# with pkg-config and with find_package.
set -euo pipefail
build=$1
src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -L "$prefix/lib/libqvlib.so"
readelf -d "$prefix/lib/libqvlib.so" | grep -q 'SONAME.*\[libqvlib.so.6\]'
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
cc -o "$prefix/by-pkgconfig" "$src/examples/qvinfo.c" $(pkg-config --cflags --libs qvlib)
LD_LIBRARY_PATH="$prefix/lib" "$prefix/by-pkgconfig" >/dev/null
mkdir "$prefix/consumer"
cat >"$prefix/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(qvlib 6 REQUIRED)
add_executable(by-cmake "$src/examples/qvinfo.c")
target_link_libraries(by-cmake PRIVATE qvlib::qvlib)
CMAKE
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer/build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib" "$prefix/consumer/build/by-cmake" >/dev/null
echo "install: pkg-config and find_package consumers built and ran"
