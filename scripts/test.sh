#!/bin/sh
# Installs what is missing, builds everything (benchmarks included, so they keep
# compiling) and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON
cd build
ctest --output-on-failure --timeout 300 -j"$(nproc)"
