#!/usr/bin/env bash
# Connection flood: what a flood of garbage connections costs the sessions
# already up and the genuine clients still arriving. For each mode, a few
# established sessions keep ICMP echoes in flight through the tunnel and a
# few threads complete genuine handshakes one after the other (both from
# velmora-flood-client load); their rates are taken for BEFORE seconds, then
# for DURING seconds while CONNECTORS connectors each connect, send BYTES
# random bytes and reset the connection, as fast as they can. The server's
# open descriptors are sampled meanwhile. In stealth mode every probe is
# relayed to the camouflage target, a sink inside the server's namespace
# that reads and drops what comes.
#
# The flood client gets CPUs of its own (the last two), the load two more,
# the server (and the camouflage sink) the rest: the flood's own CPU does not
# come out of the server's.
#
# Then, for each mode, the hold: HOLD connections from the flood's one
# address are kept open (each opened again as soon as the server ends it):
# in stealth mode they send BYTES of garbage and become relays to the sink,
# which keeps its connections; in plain mode they send nothing and redial
# after each handshake limit. After HOLD_SETTLE seconds, GENUINE handshakes
# from the load's address, one after the other, each timed from its connect.
#
# The load (sessions, genuine handshakes) connects from an address of its
# own (ADDR_LOAD), as the server gives each address only a share of what
# connections that have not authenticated may hold.
#
# Prints per mode:
#   flood <mode>: established <before> pkt/s before, <during> during (<percent>%),
#   new handshakes <n>/s during, descriptors peak <p> of <limit>
#   hold <mode>: <n> held from one address, genuine handshakes <ok>/<tried>,
#   wait max <ms> ms, descriptors peak <p> of <limit>
# and, on standard error, the flood's rate, the handshake rate before, the
# failed handshakes and session errors and the "Too many open files" lines.
#
# Before that, the announce phase, per mode: ANNOUNCE connections from
# ANNOUNCE_SOURCES addresses of the client's namespace each send a header
# announcing a 64 KiB first flight (a ClientHello frame header; in stealth
# mode a TLS Handshake record header) and ANNOUNCE_BYTES bytes of it, then
# hold; the server's resident memory (VmRSS) is sampled before and until
# ANNOUNCE_HOLD seconds after the last one was sent, and one line printed:
#   announce <mode>: <n> connections announcing 64 KiB, resident <before> -> <peak> KiB,
#   <per> KiB each (goal < 32)
#
# Environment: PHASES ("announce flood"), ANNOUNCE (2000), ANNOUNCE_SOURCES
# (64, at most 200), ANNOUNCE_BYTES (60000), ANNOUNCE_HOLD (1),
# MODES ("asymmetric stealth"), CONNECTORS (64), BYTES (300),
# SESSIONS (4), WINDOW (echoes in flight per session, 32), HANDSHAKERS
# (genuine handshake threads, 4), WARMUP (2), BEFORE (5), DURING (10),
# HOLD (16500; 0 skips the hold), HOLD_SETTLE (5), GENUINE (20),
# NOFILE (the server's descriptor limit, soft and hard; default: inherited),
# SERVER_CPUS, LOAD_CPUS and FLOOD_CPUS (taskset lists), BUILD_DIR, SERVER_BIN.
#
# Usage: sudo bench/tunnel/flood.sh
source "$(dirname "$0")/lib.sh"
# Namespaces of its own, so that it can run beside the other benchmarks.
NS_S=vfl-srv
NS_C=vfl-cli

MODES=${MODES:-"asymmetric stealth"}
CONNECTORS=${CONNECTORS:-64}
BYTES=${BYTES:-300}
SESSIONS=${SESSIONS:-4}
WINDOW=${WINDOW:-32}
HANDSHAKERS=${HANDSHAKERS:-4}
WARMUP=${WARMUP:-2}
BEFORE=${BEFORE:-5}
DURING=${DURING:-10}
NOFILE=${NOFILE:-}
HOLD=${HOLD:-16500}
HOLD_SETTLE=${HOLD_SETTLE:-5}
GENUINE=${GENUINE:-20}
ADDR_LOAD=172.30.255.3
CPUS=$(nproc)
[ "$CPUS" -ge 5 ] || die "needs at least 5 CPUs (2 flood, 2 load, the rest the server's)"
FLOOD_CPUS=${FLOOD_CPUS:-$((CPUS - 2))-$((CPUS - 1))}
LOAD_CPUS=${LOAD_CPUS:-$((CPUS - 4))-$((CPUS - 3))}
SERVER_CPUS=${SERVER_CPUS:-0-$((CPUS - 5))}
FLOOD_BIN=${FLOOD_BIN:-$BUILD_DIR/bench/tunnel/velmora-flood-client}
SINK_PORT=8443

[ -x "$FLOOD_BIN" ] || die "$FLOOD_BIN missing: build with -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON"
setup
# The genuine handshakes close normally and leave their ports in TIME_WAIT
# towards the one server address; with the flood's connects beside them the
# client's ephemeral ports run short, and connect() then crawls through the
# taken ones (measured: about 1,000 connections a second instead of 40,000).
# A load generator's usual settings, in the client's namespace only.
ip netns exec "$NS_C" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65535"
ip -n "$NS_C" addr add "$ADDR_LOAD/24" dev vtb-c
write_config 1500 "$SESSIONS"

# ---- announce phase ----------------------------------------------------------
PHASES=${PHASES:-"announce flood"}
ANNOUNCE=${ANNOUNCE:-2000}
ANNOUNCE_SOURCES=${ANNOUNCE_SOURCES:-64}
ANNOUNCE_BYTES=${ANNOUNCE_BYTES:-60000}
ANNOUNCE_HOLD=${ANNOUNCE_HOLD:-1}
ANNOUNCE_FIRST=172.30.255.10  # the first source address; the rest follow it

has_phase() { [[ " $PHASES " == *" $1 "* ]]; }
server_rss() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null; }

# The client's extra source addresses, inside the veth's /24 so that the
# server's namespace routes its answers back without a route of its own.
add_announce_sources() {
    local i
    [ "$ANNOUNCE_SOURCES" -ge 1 ] && [ "$ANNOUNCE_SOURCES" -le 200 ] || die "ANNOUNCE_SOURCES must be 1 to 200"
    for ((i = 0; i < ANNOUNCE_SOURCES; i++)); do
        ip -n "$NS_C" addr add "172.30.255.$((10 + i))/24" dev vtb-c || die "cannot add a source address"
    done
}

# announce_phase MODE: one announce run against a fresh server.
announce_phase() {
    local mode=$1 server_args=() client_args=() sink_pid="" before peak now per end i
    if [ "$mode" = stealth ]; then
        server_args=(--stealth "127.0.0.1:$SINK_PORT")
        client_args=(--stealth)
        ip netns exec "$NS_S" taskset -c "$SERVER_CPUS" "$FLOOD_BIN" sink --port "$SINK_PORT" \
            >"$WORK/announce-sink.log" 2>&1 &
        sink_pid=$!
        PIDS+=("$sink_pid")
        for ((i = 0; i < 50; i++)); do grep -q listening "$WORK/announce-sink.log" && break; sleep 0.1; done
    fi
    # Room for every connection and its relay, so that the admission gate
    # lets them all in at once.
    local files=$((ANNOUNCE * 6 + 4096))
    SERVER_PREFIX="prlimit --nofile=$files:$files taskset -c $SERVER_CPUS" start_server "${server_args[@]}"
    sleep 0.5
    before=$(server_rss)
    ip netns exec "$NS_C" taskset -c "$FLOOD_CPUS" "$FLOOD_BIN" announce --server "$ADDR_S:$VPN_PORT" \
        --connections "$ANNOUNCE" --source "$ANNOUNCE_FIRST" --sources "$ANNOUNCE_SOURCES" \
        --announce-bytes "$ANNOUNCE_BYTES" "${client_args[@]}" >"$WORK/announce.log" 2>&1 &
    local client_pid=$!
    PIDS+=("$client_pid")
    # The plain handshake gives up on a first frame after 3 seconds: the
    # peak comes while the connections are still arriving or just after.
    peak=$before
    end=""
    while kill -0 "$client_pid" 2>/dev/null; do
        now=$(server_rss)
        [ -n "$now" ] && [ "$now" -gt "$peak" ] && peak=$now
        if [ -z "$end" ] && grep -q '^announced' "$WORK/announce.log"; then
            end=$(($(date +%s%N) + ANNOUNCE_HOLD * 1000000000))
        fi
        [ -n "$end" ] && [ "$(date +%s%N)" -ge "$end" ] && break
        sleep 0.02
    done
    log "announce $mode: $(cat "$WORK/announce.log")"
    kill -0 "$SERVER_PID" 2>/dev/null || log "announce $mode: SERVER DIED"
    per=$(awk -v b="$before" -v p="$peak" -v n="$ANNOUNCE" 'BEGIN {printf "%.1f", (p - b) / n}')
    printf 'announce %s: %s connections announcing 64 KiB, resident %s -> %s KiB, %s KiB each (goal < 32)\n' \
        "$mode" "$ANNOUNCE" "$before" "$peak" "$per"
    kill -TERM "$client_pid" 2>/dev/null
    wait "$client_pid" 2>/dev/null
    stop_server
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null
        wait "$sink_pid" 2>/dev/null
    fi
}

if has_phase announce; then
    add_announce_sources
    for mode in $MODES; do announce_phase "$mode"; done
fi
has_phase flood || exit 0

# mark N: the Nth "mark" line of the load (seconds, replies, handshakes, failed, session errors).
mark() { awk -v n="$1" '$1 == "mark" && ++seen == n {print $2, $3, $4, $5, $6}' "$WORK/load.log"; }
wait_mark() {
    local i
    for ((i = 0; i < 50; i++)); do
        [ -n "$(mark "$1")" ] && return 0
        sleep 0.1
    done
    die "the load printed no mark $1"
}
descriptors() { ls -U "/proc/$SERVER_PID/fd" 2>/dev/null | wc -l; }

# The hold of the mode in $mode, against the server already running.
hold_phase() {
    local garbage=0 peak=0 n held hold_pid result ok tried wait_ms
    [ "$mode" = stealth ] && garbage=$BYTES
    ip netns exec "$NS_C" taskset -c "$FLOOD_CPUS" "$FLOOD_BIN" hold --server "$ADDR_S:$VPN_PORT" \
        --connections "$HOLD" --bytes "$garbage" --source "$ADDR_C" >"$WORK/hold.log" 2>&1 &
    hold_pid=$!
    PIDS+=("$hold_pid")
    sample_for() {
        local end=$(($(date +%s%N) + $1 * 1000000000))
        while [ "$(date +%s%N)" -lt "$end" ]; do
            n=$(descriptors)
            [ "$n" -gt "$peak" ] && peak=$n
            sleep 0.05
        done
    }
    sample_for "$HOLD_SETTLE"
    ip netns exec "$NS_C" taskset -c "$LOAD_CPUS" "$FLOOD_BIN" genuine --server "$ADDR_S:$VPN_PORT" \
        --key "$WORK/peer.pem" --handshakes "$GENUINE" --handshake-peer bench --source "$ADDR_LOAD" \
        "${client_args[@]}" >"$WORK/genuine.log" 2>&1 &
    local genuine_pid=$!
    PIDS+=("$genuine_pid")
    while kill -0 "$genuine_pid" 2>/dev/null; do
        n=$(descriptors)
        [ "$n" -gt "$peak" ] && peak=$n
        sleep 0.05
    done
    kill -USR1 "$hold_pid"
    sleep 0.3
    held=$(awk '$1 == "held" {n = $2} END {print n + 0}' "$WORK/hold.log")
    kill -TERM "$hold_pid"
    wait "$hold_pid" 2>/dev/null
    read -r result ok tried wait_ms <"$WORK/genuine.log" || true
    [ "${result:-}" = genuine ] || die "the genuine client printed: $(cat "$WORK/genuine.log")"
    printf 'hold %s: %s held from one address, genuine handshakes %s/%s, wait max %s ms, descriptors peak %s of %s\n' \
        "$mode" "$held" "$ok" "$tried" "$wait_ms" "$peak" "$limit"
}

for mode in $MODES; do
    server_args=()
    client_args=()
    if [ "$mode" = stealth ]; then
        server_args=(--stealth "127.0.0.1:$SINK_PORT")
        client_args=(--stealth)
        ip netns exec "$NS_S" taskset -c "$SERVER_CPUS" "$FLOOD_BIN" sink --port "$SINK_PORT" >"$WORK/sink.log" 2>&1 &
        SINK_PID=$!
        PIDS+=("$SINK_PID")
        for ((i = 0; i < 50; i++)); do grep -q listening "$WORK/sink.log" && break; sleep 0.1; done
    fi
    prefix="taskset -c $SERVER_CPUS"
    [ -n "$NOFILE" ] && prefix="prlimit --nofile=$NOFILE:$NOFILE $prefix"
    SERVER_PREFIX="$prefix" start_server "${server_args[@]}"
    limit=$(awk '/^Max open files/ {print $4}' "/proc/$SERVER_PID/limits")

    ip netns exec "$NS_C" taskset -c "$LOAD_CPUS" "$FLOOD_BIN" load --server "$ADDR_S:$VPN_PORT" \
        --key "$WORK/peer.pem" --sessions "$SESSIONS" --session-prefix idle --window "$WINDOW" \
        --handshakes "$HANDSHAKERS" --handshake-peer bench --source "$ADDR_LOAD" "${client_args[@]}" \
        >"$WORK/load.log" 2>&1 &
    LOAD_PID=$!
    PIDS+=("$LOAD_PID")
    sleep "$WARMUP"
    kill -USR1 "$LOAD_PID" && wait_mark 1
    sleep "$BEFORE"
    kill -USR1 "$LOAD_PID" && wait_mark 2

    ip netns exec "$NS_C" taskset -c "$FLOOD_CPUS" "$FLOOD_BIN" flood --server "$ADDR_S:$VPN_PORT" \
        --connectors "$CONNECTORS" --bytes "$BYTES" >"$WORK/flood.log" 2>&1 &
    FLOOD_PID=$!
    PIDS+=("$FLOOD_PID")
    peak=0
    end=$(($(date +%s%N) + DURING * 1000000000))
    while [ "$(date +%s%N)" -lt "$end" ]; do
        n=$(descriptors)
        [ "$n" -gt "$peak" ] && peak=$n
        sleep 0.05
    done
    kill -USR1 "$LOAD_PID" && wait_mark 3
    kill -TERM "$FLOOD_PID"
    wait "$FLOOD_PID" 2>/dev/null
    kill -TERM "$LOAD_PID"
    wait "$LOAD_PID" 2>/dev/null

    read -r t1 r1 h1 f1 e1 <<<"$(mark 1)"
    read -r t2 r2 h2 f2 e2 <<<"$(mark 2)"
    read -r t3 r3 h3 f3 e3 <<<"$(mark 3)"
    before=$(awk -v r="$((r2 - r1))" -v t="$t1" -v u="$t2" 'BEGIN {printf "%.0f", r / (u - t)}')
    during=$(awk -v r="$((r3 - r2))" -v t="$t2" -v u="$t3" 'BEGIN {printf "%.0f", r / (u - t)}')
    percent=$(awk -v a="$before" -v b="$during" 'BEGIN {printf "%.0f", (a > 0 ? 100 * b / a : 0)}')
    hs_before=$(awk -v n="$((h2 - h1))" -v t="$t1" -v u="$t2" 'BEGIN {printf "%.0f", n / (u - t)}')
    hs_during=$(awk -v n="$((h3 - h2))" -v t="$t2" -v u="$t3" 'BEGIN {printf "%.0f", n / (u - t)}')
    emfile=$(grep -c "Too many open files" "$WORK/server.log")
    log "$mode: $(cat "$WORK/flood.log"); handshakes $hs_before/s before; during the flood" \
        "$((f3 - f2)) failed handshakes, $((e3 - e2)) session errors; $emfile \"Too many open files\" lines"
    kill -0 "$SERVER_PID" 2>/dev/null || log "$mode: SERVER DIED"
    printf 'flood %s: established %s pkt/s before, %s during (%s%%), new handshakes %s/s during, descriptors peak %s of %s\n' \
        "$mode" "$before" "$during" "$percent" "$hs_during" "$peak" "$limit"
    [ "$HOLD" -gt 0 ] && hold_phase
    stop_server
    if [ "$mode" = stealth ]; then
        kill "$SINK_PID" 2>/dev/null
        wait "$SINK_PID" 2>/dev/null
    fi
done
