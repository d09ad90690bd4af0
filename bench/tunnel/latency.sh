#!/usr/bin/env bash
# Added round-trip time: ping through the tunnel (client namespace to the
# server's TUN address) against ping over the bare veth pair, at idle, and
# the p99 of the tunnel ping while a second session (its own namespace and
# veth pair) runs a bulk iperf3 transfer through the same server.
#
# Environment: COUNT (pings per measurement, default 1000), INTERVAL (seconds
# between pings, default 0.005), MTU (default 1500), MODE (asymmetric or
# stealth), BUILD_DIR.
#
# Usage: sudo bench/tunnel/latency.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-1000}
INTERVAL=${INTERVAL:-0.005}
MTU=${MTU:-1500}
MODE=${MODE:-asymmetric}

need iperf3 ping
setup
add_second_client_ns
LISTEN_ADDR=0.0.0.0 write_config "$MTU"
args=()
client=()
[ "$MODE" = stealth ] && args=(--stealth 127.0.0.1:1) && client=(--stealth)
start_server "${args[@]}"
start_client "$MTU" "${client[@]}"

# ping NS TARGET: the per-packet times in µs, sorted.
rtts() {
    ip netns exec "$1" timeout 120 ping -n -q -c 3 "$2" >/dev/null
    ip netns exec "$1" timeout 300 ping -n -c "$COUNT" -i "$INTERVAL" "$2" |
        sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | awk '{printf "%d\n", $1 * 1000}' | sort -n
}
stats() {  # median and p99 of sorted values on stdin
    awk '{v[NR] = $1} END {if (NR == 0) {print "none none"; exit} m = v[int((NR + 1) / 2)];
         p = v[int(NR * 0.99 + 0.999)]; print m, p}'
}

read -r veth_med veth_p99 < <(rtts "$NS_C" "$ADDR_S" | stats)
read -r tun_med tun_p99 < <(rtts "$NS_C" 10.10.0.1 | stats)
log "idle: veth median ${veth_med} µs p99 ${veth_p99} µs; tunnel median ${tun_med} µs p99 ${tun_p99} µs"

ip netns exec "$NS_S" iperf3 -s -B 10.10.0.1 >/dev/null 2>&1 &
PIDS+=($!)
CLIENT_NS=$NS_C2 CLIENT_SERVER=172.30.254.1 CLIENT_PEER=bulk start_client "$MTU" "${client[@]}"
sleep 0.5
bulk_seconds=$(awk -v c="$COUNT" -v i="$INTERVAL" 'BEGIN {printf "%d", c * i * 1.5 + 6}')
ip netns exec "$NS_C2" timeout $((bulk_seconds + 20)) iperf3 -c 10.10.0.1 -t "$bulk_seconds" -J >"$WORK/bulk.json" &
BULK_PID=$!
PIDS+=("$BULK_PID")
sleep 2
read -r load_med load_p99 < <(rtts "$NS_C" 10.10.0.1 | stats)
wait "$BULK_PID"
bulk=$(jq -r '.end.sum_received.bits_per_second / 1e9 * 100 | round / 100' "$WORK/bulk.json" 2>/dev/null)

echo "velmora $MODE mtu $MTU, $COUNT pings every ${INTERVAL}s:"
echo "  idle:  added median $((tun_med - veth_med)) µs (tunnel $tun_med, veth $veth_med), tunnel p99 $tun_p99 µs"
echo "  bulk:  tunnel median $load_med µs, p99 $load_p99 µs (added p99 $((load_p99 - veth_p99)) µs) while another session moved $bulk Gbit/s"
