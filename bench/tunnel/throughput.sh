#!/usr/bin/env bash
# Tunnel throughput: iperf3 (TCP) through the server and the tunnel client,
# between two network namespaces on one veth pair, for every combination of
# mode (asymmetric, stealth), TUN MTU, stream count and direction; then, in
# the same run, the reference: OpenVPN 2.6 in TCP mode with CHACHA20-POLY1305
# on the same kind of namespaces (ANCHOR, when present) and the
# single-core AEAD limit of `openssl speed`.
#
# Needs root, iperf3, jq, openssl (and openvpn for the reference); builds
# nothing: run scripts/build.sh first.
#
# Environment: DUR (iperf3 seconds, default 10), MTUS ("1500 1300"),
# MODES ("asymmetric stealth"), STREAMS ("1 4"), REFERENCE (1: run the OpenVPN
# reference, default 1; skipped when ANCHOR or openvpn is missing), ANCHOR
# (its script, default ../shared/bench/anchor-openvpn beside the checkout),
# BUILD_DIR.
#
# Usage: sudo bench/tunnel/throughput.sh
source "$(dirname "$0")/lib.sh"

DUR=${DUR:-10}
MTUS=${MTUS:-"1500 1300"}
MODES=${MODES:-"asymmetric stealth"}
STREAMS=${STREAMS:-"1 4"}
REFERENCE=${REFERENCE:-1}
ANCHOR=${ANCHOR:-$ROOT/../shared/bench/anchor-openvpn}

need iperf3 jq
setup
RESULTS=()

# iperf3 STREAMS [-R]: Gbit/s received, and the server's CPU use (% of one core).
measure() {
    local streams=$1 reverse=${2:-} json cpu_before cpu_after hz gbps cpu
    hz=$(getconf CLK_TCK)
    cpu_before=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
    json=$(ip netns exec "$NS_C" timeout $((DUR + 20)) iperf3 -c 10.10.0.1 -t "$DUR" -P "$streams" $reverse -J)
    cpu_after=$(awk '{print $14 + $15}' "/proc/$SERVER_PID/stat")
    gbps=$(jq -r '.end.sum_received.bits_per_second / 1e9 * 100 | round / 100' <<<"$json" 2>/dev/null)
    [ -n "$gbps" ] && [ "$gbps" != "null" ] || gbps="error"
    cpu=$(((cpu_after - cpu_before) * 100 / hz / DUR))
    printf '%s %s' "$gbps" "$cpu"
}

# The server, the tunnel client, then iperf3's server on the server's TUN
# address (which exists only once the server has made its interface).
bring_up() {
    start_server "${stealth_args[@]}"
    start_client "$mtu" "${client_args[@]}"
    ip netns exec "$NS_S" iperf3 -s -B 10.10.0.1 >/dev/null 2>&1 &
    IPERF_PID=$!
    PIDS+=("$IPERF_PID")
    sleep 0.5
}
take_down() {
    kill "$IPERF_PID" 2>/dev/null
    wait "$IPERF_PID" 2>/dev/null
    stop_client
    stop_server
}

for mode in $MODES; do
    for mtu in $MTUS; do
        write_config "$mtu"
        stealth_args=()
        client_args=()
        [ "$mode" = stealth ] && stealth_args=(--stealth 127.0.0.1:1) && client_args=(--stealth)
        bring_up
        for streams in $STREAMS; do
            for dir in up down; do
                reverse=""
                [ "$dir" = down ] && reverse="-R"
                read -r gbps cpu < <(measure "$streams" $reverse)
                line=$(printf 'velmora %-10s mtu %s streams %s %-4s %8s Gbit/s  server CPU %s%%' \
                    "$mode" "$mtu" "$streams" "$dir" "$gbps" "$cpu")
                if ! kill -0 "$SERVER_PID" 2>/dev/null; then
                    # Report it and carry on with a fresh server, so one crash
                    # does not hide the other figures.
                    wait "$SERVER_PID" 2>/dev/null
                    line="$line  SERVER DIED (status $?)"
                    take_down
                    bring_up
                fi
                log "$line"
                RESULTS+=("$line")
            done
        done
        take_down
    done
done

echo
echo "== velmora-server (up: client to server, down: server to client) =="
printf '%s\n' "${RESULTS[@]}"
echo
echo "== single-core AEAD limit =="
openssl speed -seconds 3 -evp chacha20-poly1305 -bytes 1300 2>/dev/null | tail -1

if [ "$REFERENCE" = 1 ]; then
    if command -v openvpn >/dev/null && [ -x "$ANCHOR" ]; then
        echo
        echo "== reference: OpenVPN 2.6, TCP, CHACHA20-POLY1305 =="
        CIPHERS=CHACHA20-POLY1305 MTUS="$MTUS" DUR="$DUR" SKIP_REF=1 "$ANCHOR"
    else
        echo "reference skipped: needs openvpn and $ANCHOR"
    fi
fi
