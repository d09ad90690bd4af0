#!/usr/bin/env bash
# Handshakes per second against the real server with many parallel clients
# (each connects, completes a handshake, closes), beside the crypto bound:
# the public-key work of one server-side handshake (two X25519 operations and
# one Ed25519 verification) per second on one core, times the server's
# worker count.
#
# Every handshake sends a first flight of its own (the server refuses one
# that it has accepted before); the clients sign them ahead of each timed
# round, so the rate leaves their public-key work out. The clients still get
# CPUs of their own: the server the first half (its worker count is the CPUs
# it may use), the clients the second. A run in which more than 1% of the
# handshakes fail measures nothing and fails.
#
# Environment: COUNT (handshakes per mode, default 20000), PARALLEL (clients,
# default 64), MODES ("asymmetric stealth"), PEERS (idle peers configured
# beside the two the benchmarks use, default 0: how the handshake rate
# depends on the size of the peer list), SERVER_CPUS and CLIENT_CPUS
# (taskset lists), BUILD_DIR.
#
# Usage: sudo bench/tunnel/handshakes.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-20000}
PARALLEL=${PARALLEL:-64}
MODES=${MODES:-"asymmetric stealth"}
PEERS=${PEERS:-0}
CPUS=$(nproc)
HALF=$((CPUS > 1 ? CPUS / 2 : 1))
SERVER_CPUS=${SERVER_CPUS:-0-$((HALF - 1))}
CLIENT_CPUS=${CLIENT_CPUS:-$((CPUS > 1 ? HALF : 0))-$((CPUS - 1))}
WORKERS=$(taskset -c "$SERVER_CPUS" nproc)

setup
write_config 1500 "$PEERS"
bound=$("$CLIENT_BIN" crypto --key "$WORK/peer.pem" --seconds 3 | awk '{print $3}')
log "crypto bound: $bound handshakes/s on one core, x $WORKERS workers = $((bound * WORKERS))/s"

for mode in $MODES; do
    args=()
    client=()
    [ "$mode" = stealth ] && args=(--stealth 127.0.0.1:1) && client=(--stealth)
    SERVER_PREFIX="taskset -c $SERVER_CPUS" start_server "${args[@]}"
    result=$(ip netns exec "$NS_C" timeout 600 taskset -c "$CLIENT_CPUS" "$CLIENT_BIN" handshakes --server "$ADDR_S:$VPN_PORT" \
        --key "$WORK/peer.pem" --peer-id bench --count "$COUNT" --parallel "$PARALLEL" "${client[@]}")
    rate=$(awk '{print $NF}' <<<"$result" | tr -d '/s')
    failed=$(awk '{print $6}' <<<"$result")
    log "$mode: $result"
    [[ "$failed" =~ ^[0-9]+$ ]] || die "$mode: no result from the client"
    ((failed * 100 <= COUNT)) || die "$mode: $failed of $COUNT handshakes failed (more than 1%)"
    printf 'velmora %-10s %s handshakes, %s parallel: %s/s = %s%% of the bound (%s workers x %s/s)\n' \
        "$mode" "$COUNT" "$PARALLEL" "$rate" "$((${rate%.*} * 100 / (bound * WORKERS)))" "$WORKERS" "$bound"
    stop_server
done
