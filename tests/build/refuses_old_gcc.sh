#!/bin/sh
# Configuring with a GCC before 13, which miscompiles the server's
# coroutines, must stop at once and say why and how to build instead.
# Usage: refuses_old_gcc.sh <source folder>. Exit 77 (skipped) when the
# machine has no such GCC, unless CI is set.
set -u
src=$1
missing() {
    if [ -n "${CI:-}" ]; then echo "missing under CI: $1" >&2; exit 1; fi
    echo "needs $1" >&2
    exit 77
}
command -v g++ >/dev/null 2>&1 || missing "g++"
major=$(g++ -dumpversion | cut -d. -f1)
[ "$major" -lt 13 ] || missing "a g++ before 13 (this one is $major)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if CC=gcc CXX=g++ cmake -S "$src" -B "$dir" -G Ninja >"$dir/out" 2>&1; then
    echo "configuring with g++ $major succeeded" >&2
    exit 1
fi
# CMake wraps the message: compare it as one line.
flat=$(tr -s ' \n' '  ' <"$dir/out")
for text in "GCC $(g++ -dumpfullversion) miscompiles C++ coroutines" "(fixed in GCC 13.1)" \
    "Build with clang 19" "or with GCC 13 or later"; do
    case $flat in
        *"$text"*) ;;
        *) echo "no \"$text\" in:" >&2; cat "$dir/out" >&2; exit 1 ;;
    esac
done
# The refusal comes before any library is looked for.
if grep -q "find_package\|Could not find" "$dir/out"; then cat "$dir/out" >&2; exit 1; fi
echo "refused g++ $major"
