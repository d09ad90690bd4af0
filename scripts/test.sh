#!/bin/sh
# Installs what is missing, builds everything (benchmarks included, so they keep
# compiling) with warnings as errors, and runs every test.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON -DVELMORA_WERROR=ON
cd build
ctest --output-on-failure --timeout 300 -j"$(nproc)"
