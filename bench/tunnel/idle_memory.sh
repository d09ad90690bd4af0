#!/usr/bin/env bash
# Resident memory per idle authenticated session: COUNT sessions of COUNT
# distinct configured peers (each its own tunnel address), opened one after
# the other and then left idle; the server's VmRSS before and after, divided
# by the sessions open. As a guard for the machine, opening stops when the
# server's RSS passes MAX_RSS_MB, and the figure is taken from the sessions
# open at that point.
#
# Environment: COUNT (default 10000), MAX_RSS_MB (default 4096), MODE
# (asymmetric or stealth), BUILD_DIR.
#
# Usage: sudo bench/tunnel/idle_memory.sh
source "$(dirname "$0")/lib.sh"

COUNT=${COUNT:-10000}
MAX_RSS_MB=${MAX_RSS_MB:-4096}
MODE=${MODE:-asymmetric}

ulimit -n $((COUNT * 2 + 1024)) || die "cannot raise the descriptor limit"
setup
write_config 1500 "$COUNT"
args=()
client=()
[ "$MODE" = stealth ] && args=(--stealth 127.0.0.1:1) && client=(--stealth)
start_server "${args[@]}"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$SERVER_PID/status"; }
sleep 0.5
base=$(rss)
log "server RSS with no session: $base KiB"

ip netns exec "$NS_C" "$CLIENT_BIN" idle --server "$ADDR_S:$VPN_PORT" --key "$WORK/peer.pem" --peer-id idle \
    --count "$COUNT" "${client[@]}" >"$WORK/idle.log" 2>&1 &
IDLE_PID=$!
PIDS+=("$IDLE_PID")
guard=""
while kill -0 "$IDLE_PID" 2>/dev/null && ! grep -q '^ready' "$WORK/idle.log"; do
    if [ "$(rss)" -gt $((MAX_RSS_MB * 1024)) ]; then
        guard="stopped at ${MAX_RSS_MB} MiB"
        kill "$IDLE_PID"
        break
    fi
    sleep 0.2
done
sleep 1
open=$(ip netns exec "$NS_S" ss -Htn state established "sport = :$VPN_PORT" | wc -l)
now=$(rss)
[ "$open" -gt 0 ] || die "no session open: $(tail -3 "$WORK/idle.log")"
per=$(((now - base) * 1024 / open))
printf 'velmora %s: %d idle sessions%s, RSS %d KiB -> %d KiB: %d bytes (%d KiB) per session\n' \
    "$MODE" "$open" "${guard:+ ($guard)}" "$base" "$now" "$per" $((per / 1024))
