#!/bin/sh
# Runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan), then the concurrent tests under ThreadSanitizer (build-tsan).
# Every report is fatal. The e2e tests start the server binary of the same
# build, so the server runs instrumented too; its reports land in the log
# folder, which is checked at the end, so a report from a child process whose
# output a test swallowed still fails the run.
#
# ASAN_BUILD_DIR, TSAN_BUILD_DIR and SANITIZE_LOGS override the folders;
# SANITIZE_ONLY=asan or SANITIZE_ONLY=tsan runs one half.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
ROOT=$(pwd)
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
# Absolute paths for the sanitizers' log_path, whatever the tests' working directory.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$ROOT/$1" ;; esac; }
LOGS=${SANITIZE_LOGS:-$(absolute "$ASAN_BUILD_DIR")/sanitizer-logs}
ONLY=${SANITIZE_ONLY:-}
JOBS=$(nproc)

# The concurrent tests (queues, locks, pools, event loops, sessions, the TUN
# task, the control handlers, and the real server under control API and session
# traffic and under the first handshakes of its life arriving at once) carry
# the CTest label tsan, set in tests/CMakeLists.txt; the target tsan_tests
# builds their programs and the server.

# Fails when any sanitizer wrote a report into the log folder.
check_logs() {
    reports=$(find "$LOGS" -type f 2>/dev/null | sort)
    if [ -n "$reports" ]; then
        for report in $reports; do
            echo "=== $report"
            cat "$report"
        done
        echo "sanitize.sh: $1 reported the errors above" >&2
        exit 1
    fi
}

fresh_logs() {
    rm -rf "$LOGS"
    mkdir -p "$LOGS"
}

if [ "$ONLY" != tsan ]; then
    echo "== ASan+UBSan: build ($ASAN_BUILD_DIR)"
    BUILD_DIR=$ASAN_BUILD_DIR scripts/build.sh -DVELMORA_ASAN=ON -DVELMORA_TESTS=ON -DVELMORA_BENCH=OFF
    fresh_logs
    # Leaks are checked at every process's exit; one report stops the process.
    ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:log_path=$LOGS/asan"
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$LOGS/ubsan"
    export ASAN_OPTIONS UBSAN_OPTIONS
    echo "== ASan+UBSan: unit tests"
    status=0
    ctest --test-dir "$ASAN_BUILD_DIR" -L unit -j"$JOBS" --timeout 300 --output-on-failure || status=1
    echo "== ASan+UBSan: e2e tests"
    ctest --test-dir "$ASAN_BUILD_DIR" -L e2e --timeout 300 --output-on-failure || status=1
    check_logs "ASan/UBSan"
    [ "$status" -eq 0 ] || exit "$status"
    unset ASAN_OPTIONS UBSAN_OPTIONS
fi

if [ "$ONLY" != asan ]; then
    echo "== TSan: build ($TSAN_BUILD_DIR)"
    BUILD_DIR=$TSAN_BUILD_DIR BUILD_TARGETS=tsan_tests scripts/build.sh -DVELMORA_TSAN=ON -DVELMORA_TESTS=ON \
        -DVELMORA_BENCH=OFF
    LOGS=${SANITIZE_LOGS:-$(absolute "$TSAN_BUILD_DIR")/sanitizer-logs}
    fresh_logs
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$LOGS/tsan"
    export TSAN_OPTIONS
    # Debian 12's TSan runtime maps its shadow memory at fixed addresses and
    # stops with "unexpected memory mapping" when the kernel randomises
    # mappings with more bits than it expects. Turning randomisation off for
    # the test processes alone (inherited by the servers they start) avoids it
    # without touching the machine's settings.
    NORANDOM=""
    if setarch "$(uname -m)" -R true 2>/dev/null; then NORANDOM="setarch $(uname -m) -R"; fi
    echo "== TSan: concurrent unit tests"
    status=0
    $NORANDOM ctest --test-dir "$TSAN_BUILD_DIR" -L unit -L tsan -j"$JOBS" --timeout 300 \
        --output-on-failure || status=1
    echo "== TSan: control API and session e2e tests"
    $NORANDOM ctest --test-dir "$TSAN_BUILD_DIR" -L e2e -L tsan --timeout 300 --output-on-failure || status=1
    check_logs "TSan"
    [ "$status" -eq 0 ] || exit "$status"
fi
echo "sanitize.sh: no sanitizer reports"
