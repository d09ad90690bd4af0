#!/bin/sh
# Installs what is missing, builds and runs the server.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
VELMORA_TESTS=OFF scripts/build.sh -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
exec build/velmora-server "$@"
