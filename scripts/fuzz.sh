#!/bin/sh
# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS
# (default 60), FUZZ_JOBS at a time, starting from the seed corpus in
# fuzz/corpus/<target>. Fails when any target finds a crash, leak or
# sanitizer report. Usage: scripts/fuzz.sh [target...]
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}
targets=${*:-$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')}
# llvm-19 (from deps.sh) brings the llvm-symbolizer that the runtime uses to
# name the functions and lines of a crash's stack.
BUILD_DIR=$BUILD_DIR BUILD_TARGETS=$targets scripts/build.sh -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF \
    -DVELMORA_BENCH=OFF
out="$BUILD_DIR/fuzz-runs"
mkdir -p "$out"
# Longest input per target (0: libFuzzer's guess from the seeds). A config
# text nested deeply enough to matter takes tens of kilobytes; a TUN
# super-packet reaches 64 KiB.
max_len() {
    case $1 in
        config_fuzz) echo 131072 ;;
        tun_offload_fuzz) echo 70000 ;;
        *) echo 0 ;;
    esac
}
run_one() {
    t=$1
    corpus="$out/$t.corpus"
    mkdir -p "$corpus"
    seeds="fuzz/corpus/${t%_fuzz}"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
    if "$BUILD_DIR/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
        -artifact_prefix="$out/$t-" -print_final_stats=1 "$corpus" >"$out/$t.log" 2>&1; then
        echo "$t: ok ($(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$t.log" | grep -o '[0-9]*$') runs)"
    else
        echo "$t: FAILED, see $out/$t.log"; tail -30 "$out/$t.log"; return 1
    fi
}
status=0
running=0
pids=""
for t in $targets; do
    run_one "$t" &
    pids="$pids $!"
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        for p in $pids; do wait "$p" || status=1; done
        pids=""; running=0
    fi
done
for p in $pids; do wait "$p" || status=1; done
exit $status
