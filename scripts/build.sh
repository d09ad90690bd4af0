#!/bin/sh
# Configures and builds into build/ (or $BUILD_DIR) with the extra CMake
# arguments given, with clang 19 (CC and CXX choose another compiler); the
# targets in BUILD_TARGETS, or all of them. A
# folder configured with another compiler is configured afresh: CMake keeps
# the compiler of its first run.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
CC=${CC:-clang-19}
CXX=${CXX:-clang++-19}
export CC CXX
cache="$BUILD_DIR/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$CXX")" "$cache"; then
    rm -rf "$cache" "$BUILD_DIR/CMakeFiles"
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
