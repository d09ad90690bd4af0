#!/bin/sh
# Checks that every C++ source follows .clang-format; with --fix, rewrites
# the files that do not. clang-format 19, of the same LLVM as the compiler.
set -eu
cd "$(dirname "$0")/.."
dpkg-query -W -f='${Status}' clang-format-19 2>/dev/null | grep -q "install ok installed" || {
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang-format-19; }
files=$(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
if [ "${1:-}" = --fix ]; then
    # shellcheck disable=SC2086
    clang-format-19 -i $files
    exit 0
fi
# shellcheck disable=SC2086
if ! clang-format-19 --dry-run -Werror $files 2>"${TMPDIR:-/tmp}/format-check.$$"; then
    grep 'code should be clang-formatted' "${TMPDIR:-/tmp}/format-check.$$" | cut -d: -f1 | sort -u
    rm -f "${TMPDIR:-/tmp}/format-check.$$"
    echo "format.sh: the places above differ from .clang-format (scripts/format.sh --fix)" >&2
    exit 1
fi
rm -f "${TMPDIR:-/tmp}/format-check.$$"
echo "format.sh: every source follows .clang-format"
