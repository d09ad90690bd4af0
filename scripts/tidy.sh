#!/bin/sh
# Runs clang-tidy (the checks in .clang-tidy) over the server and the wire
# library, on the compile commands of build/ (or $BUILD_DIR), which it
# configures when needed. clang-tidy 16: Debian's default 14 cannot read the
# standard library's <expected>. Fails on any finding.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
for p in clang-tidy-16 clang-16; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || {
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p"; }
done
BUILD_DIR=${BUILD_DIR:-build}
[ -f "$BUILD_DIR/compile_commands.json" ] || scripts/build.sh
# The compile commands are g++'s; clang needs the language level spelled the
# old way and the concepts level that libstdc++ 12 looks for before <expected>.
run-clang-tidy-16 -p "$BUILD_DIR" -j "$(nproc)" -quiet \
    -extra-arg=-std=gnu++2b -extra-arg=-D__cpp_concepts=202002L \
    -extra-arg=-Wno-macro-redefined -extra-arg=-Wno-unknown-warning-option \
    "$(pwd)/(server/src|common/src)/" >"$BUILD_DIR/tidy.log" 2>&1 || {
    sed 's/\x1b\[[0-9;]*m//g' "$BUILD_DIR/tidy.log" | grep -E -A4 'warning:|error:' | head -200
    echo "tidy.sh: clang-tidy reported the findings above" >&2
    exit 1
}
echo "tidy.sh: no findings"
