#!/bin/sh
# Installs what is missing, builds the server and runs it on the demo
# configuration of examples/ (see scripts/demo.sh; extra arguments go to the
# server, e.g. --stealth 127.0.0.1:8443).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
exec scripts/demo.sh "$@"
