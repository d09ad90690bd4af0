#!/usr/bin/env bash
# Soak: the server in a network namespace of its own under CONNECTIONS
# concurrent connections for SOAK_SECONDS seconds: valid sessions moving
# ICMP echoes through the TUN interface (every reply checked byte for byte),
# garbage, slow senders, handshakes abandoned halfway, with /sync and /reload
# every 100 ms (velmora-soak-load does all of it). Afterwards the server must
# still run and answer, hold as many descriptors as before the load, and be
# within 10% of its resident memory before the load. Prints the figures and
# exits non-zero on any failure. Run as root.
#
# After the load one peer authenticates RECONNECTS times (default 20000; 0
# for none) without closing any of its connections: the server's
# descriptors must come back near their count before, while the other
# peers' handshakes and /status answer throughout.
#
# The baseline is taken after a short warm-up run of the same load
# (WARMUP_SECONDS, default 5; 0 for none), so that the code pages of every
# path and the allocator's per-thread arenas that the first connections
# bring in do not count as growth.
#
#   SOAK_SECONDS=60 CONNECTIONS=1000 RECONNECTS=20000 bench/soak/soak.sh
#
# SESSIONS (default CONNECTIONS/10) of the connections are valid sessions.
set -u
set -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SERVER_BIN=${SERVER_BIN:-$BUILD_DIR/server/velmora-server}
LOAD_BIN=${LOAD_BIN:-$BUILD_DIR/bench/soak/velmora-soak-load}
SOAK_SECONDS=${SOAK_SECONDS:-60}
CONNECTIONS=${CONNECTIONS:-1000}
SESSIONS=${SESSIONS:-$((CONNECTIONS / 10 > 0 ? CONNECTIONS / 10 : 1))}
# Descriptors and memory must settle within this after the load: the
# server's 3-second handshake limit ends the last abandoned handshakes.
SETTLE_SECONDS=${SETTLE_SECONDS:-20}
WARMUP_SECONDS=${WARMUP_SECONDS:-5}
RECONNECTS=${RECONNECTS:-20000}
NS=vsoak-$$
WORK=""
SERVER_PID=""
T_START=$(date +%s)

log() { printf '[%4ds] %s\n' "$(($(date +%s) - T_START))" "$*" >&2; }
die() {
    log "FATAL: $*"
    exit 1
}

cleanup() {
    if [ -n "$SERVER_PID" ]; then
        kill -INT "$SERVER_PID" 2>/dev/null
        for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$SERVER_PID" 2>/dev/null
        wait "$SERVER_PID" 2>/dev/null
    fi
    ip netns delete "$NS" 2>/dev/null
    [ -n "$WORK" ] && rm -rf "$WORK"
}

# settle COUNT: waits (bounded) until the server holds COUNT descriptors
# again (its handshake limit closes what a load left half-open), then a
# second more for freed memory to go back.
settle() {
    local i
    for ((i = 0; i < SETTLE_SECONDS * 10; i++)); do
        [ "$(fds)" = "$1" ] && break
        sleep 0.1
    done
    sleep 1
    [ "$(fds)" = "$1" ]
}

fds() { ls "/proc/$SERVER_PID/fd" 2>/dev/null | wc -l; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status" 2>/dev/null; }

[ "$(id -u)" -eq 0 ] || die "run as root"
[ -x "$SERVER_BIN" ] || die "$SERVER_BIN missing: build first (scripts/build.sh)"
[ -x "$LOAD_BIN" ] || die "$LOAD_BIN missing: build first (scripts/build.sh)"
command -v ip >/dev/null || die "ip is missing (iproute2)"
command -v curl >/dev/null || die "curl is missing"

trap cleanup EXIT
trap 'exit 130' INT TERM
WORK=$(mktemp -d /tmp/velmora-soak-XXXXXX)
ip netns add "$NS" || die "cannot create namespace $NS"
ip -n "$NS" link set lo up

"$LOAD_BIN" prepare --dir "$WORK" --sessions "$SESSIONS" --connections "$CONNECTIONS" || die "prepare failed"
# The server's descriptor limit; the loads get the most this shell allows,
# beside it: the reconnect phase holds one per connection.
NOFILE=$((CONNECTIONS * 2 + 1024))
ulimit -Sn "$(ulimit -Hn)" 2>/dev/null
[ "$(ulimit -Sn)" = unlimited ] || [ "$(ulimit -Sn)" -ge "$NOFILE" ] || ulimit -n "$NOFILE" 2>/dev/null

# The subshell becomes the server (exec all the way), so $! is its pid.
(
    ulimit -n "$NOFILE" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
    exec env NO_COLOR=1 VELMORA_LOG="${VELMORA_LOG:-warn}" ip netns exec "$NS" "$SERVER_BIN" -c "$WORK/server.toml"
) >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 100); do
    ip netns exec "$NS" curl -s -o /dev/null --max-time 1 http://127.0.0.1:3001/status && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
done
ip netns exec "$NS" curl -sf -o /dev/null --max-time 5 http://127.0.0.1:3001/status || {
    cat "$WORK/server.log" >&2
    die "server did not start"
}
sleep 1
FDS_COLD=$(fds)
RSS_COLD=$(rss_kib)
log "server $SERVER_PID up: $FDS_COLD descriptors, $RSS_COLD KiB resident"

# A short run of the same load first: it pages in the code of every path
# (crypto, handshakes, relay, control API) and makes the allocator's
# per-thread arenas, so that the comparison afterwards measures what the
# long run leaves behind, not what any first connection costs.
if [ "$WARMUP_SECONDS" -gt 0 ]; then
    log "warm-up: $CONNECTIONS connections for $WARMUP_SECONDS s"
    ip netns exec "$NS" "$LOAD_BIN" run --dir "$WORK" --seconds "$WARMUP_SECONDS" --connections "$CONNECTIONS" \
        --sessions "$SESSIONS" >"$WORK/warmup.out" 2>&1 || {
        cat "$WORK/warmup.out"
        die "the warm-up load failed"
    }
    settle "$FDS_COLD" || die "descriptors did not settle after the warm-up: $FDS_COLD before, $(fds) after"
fi
FDS_BEFORE=$(fds)
RSS_BEFORE=$(rss_kib)
log "baseline: $FDS_BEFORE descriptors, $RSS_BEFORE KiB resident"
log "load: $CONNECTIONS connections ($SESSIONS valid sessions) for $SOAK_SECONDS s, /sync and /reload every 100 ms"

ip netns exec "$NS" "$LOAD_BIN" run --dir "$WORK" --seconds "$SOAK_SECONDS" --connections "$CONNECTIONS" \
    --sessions "$SESSIONS" >"$WORK/load.out" 2>&1 &
LOAD_PID=$!
FDS_PEAK=0
RSS_PEAK=0
# The lowest resident memory of each minute: a floor that keeps rising under
# a steady load is what a leak looks like, where the peaks mostly show the
# connections open at the time.
RSS_LOWS=()
T_LOAD=$(date +%s)
while kill -0 "$LOAD_PID" 2>/dev/null; do
    f=$(fds)
    r=$(rss_kib)
    [ -n "$f" ] && [ "$f" -gt "$FDS_PEAK" ] && FDS_PEAK=$f
    if [ -n "$r" ]; then
        [ "$r" -gt "$RSS_PEAK" ] && RSS_PEAK=$r
        minute=$((($(date +%s) - T_LOAD) / 60))
        [ -z "${RSS_LOWS[minute]:-}" ] || [ "$r" -lt "${RSS_LOWS[minute]}" ] && RSS_LOWS[minute]=$r
    fi
    sleep 1
done
wait "$LOAD_PID"
LOAD_STATUS=$?
cat "$WORK/load.out"

failures=()
[ "$LOAD_STATUS" -eq 0 ] || failures+=("the load reported failures (status $LOAD_STATUS)")

if [ "$RECONNECTS" -gt 0 ]; then
    settle "$FDS_BEFORE"
    log "reconnect: one peer authenticates $RECONNECTS times without closing"
    ip netns exec "$NS" "$LOAD_BIN" reconnect --dir "$WORK" --count "$RECONNECTS" --server-pid "$SERVER_PID" \
        --connections "$CONNECTIONS" --sessions "$SESSIONS" >"$WORK/reconnect.out" 2>&1
    RECONNECT_STATUS=$?
    cat "$WORK/reconnect.out"
    [ "$RECONNECT_STATUS" -eq 0 ] || failures+=("one peer reconnecting without closing (status $RECONNECT_STATUS)")
fi

settle "$FDS_BEFORE"
FDS_AFTER=$(fds)
# The server hands free heap memory back every few seconds: wait (bounded)
# for resident memory to come back within 10%.
for ((i = 0; i < SETTLE_SECONDS * 10; i++)); do
    RSS_AFTER=$(rss_kib)
    [ -z "$RSS_AFTER" ] || [ $((RSS_AFTER * 10)) -le $((RSS_BEFORE * 11)) ] && break
    sleep 0.1
done

if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    failures+=("the server is gone")
elif ! ip netns exec "$NS" curl -sf -o /dev/null --max-time 5 http://127.0.0.1:3001/status; then
    failures+=("the control API does not answer")
fi
[ "$FDS_AFTER" = "$FDS_BEFORE" ] || failures+=("descriptors: $FDS_BEFORE before, $FDS_AFTER after")
if [ -n "$RSS_AFTER" ] && [ $((RSS_AFTER * 10)) -gt $((RSS_BEFORE * 11)) ]; then
    failures+=("resident memory: $RSS_BEFORE KiB before, $RSS_AFTER KiB after (more than 10% above)")
fi
if grep -qiE 'AddressSanitizer|runtime error|terminate called|Segmentation' "$WORK/server.log"; then
    failures+=("the server log reports a crash or a sanitizer error")
fi

printf 'soak: %s s, %s connections (%s sessions)\n' "$SOAK_SECONDS" "$CONNECTIONS" "$SESSIONS"
printf 'descriptors: at start %s, before the load %s, peak %s, after %s\n' "$FDS_COLD" "$FDS_BEFORE" "$FDS_PEAK" \
    "$FDS_AFTER"
printf 'resident KiB: at start %s, before the load %s, peak %s, after %s\n' "$RSS_COLD" "$RSS_BEFORE" "$RSS_PEAK" \
    "${RSS_AFTER:-?}"
printf 'resident KiB, lowest in each minute of the load: %s\n' "${RSS_LOWS[*]:-?}"
printf 'server log: %s lines, %s at ERROR\n' "$(wc -l <"$WORK/server.log")" "$(grep -c ' ERROR ' "$WORK/server.log")"
if [ "${#failures[@]}" -gt 0 ]; then
    for f in "${failures[@]}"; do log "FAIL: $f"; done
    tail -n 20 "$WORK/server.log" >&2
    exit 1
fi
log "soak passed"
