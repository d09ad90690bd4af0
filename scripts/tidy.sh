#!/bin/sh
# Runs clang-tidy 19 (the checks in .clang-tidy) over the server and the wire
# library, on the compile commands of build/ (or $BUILD_DIR), which it
# configures when needed. Fails on any finding.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
dpkg-query -W -f='${Status}' clang-tidy-19 2>/dev/null | grep -q "install ok installed" || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-tidy-19; }
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$BUILD_DIR/compile_commands.json" ] || scripts/build.sh
run-clang-tidy-19 -p "$BUILD_DIR" -j "$(nproc)" -quiet \
    "$(pwd)/(server/src|common/src)/" >"$BUILD_DIR/tidy.log" 2>&1 || {
    sed 's/\x1b\[[0-9;]*m//g' "$BUILD_DIR/tidy.log" | grep -E -A4 'warning:|error:' | head -200
    echo "tidy.sh: clang-tidy reported the findings above" >&2
    exit 1
}
echo "tidy.sh: no findings"
