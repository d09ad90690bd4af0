# Shared set-up of the tunnel benchmarks (sourced, bash). Two network
# namespaces joined by a veth pair: the server's (vtb-srv, 172.30.255.1) and
# the client's (vtb-cli, 172.30.255.2); the server's TUN is 10.10.0.1/24, the
# tunnel client's 10.10.0.2. Everything started here is tracked by PID and
# killed by PID at exit, together with the namespaces and the work directory.
set -u
set -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
SERVER_BIN=${SERVER_BIN:-$BUILD_DIR/server/velmora-server}
CLIENT_BIN=${CLIENT_BIN:-$BUILD_DIR/bench/tunnel/velmora-tunnel-client}
NS_S=vtb-srv
NS_C=vtb-cli
NS_C2=vtb-cli2  # a second client namespace (add_second_client_ns), 172.30.254.0/24
ADDR_S=172.30.255.1
ADDR_C=172.30.255.2
VPN_PORT=443
T_START=$(date +%s)
PIDS=()
WORK=""

log() { printf '[%4ds] %s\n' "$(($(date +%s) - T_START))" "$*" >&2; }
die() {
    log "FATAL: $*"
    exit 1
}

need() {
    for tool in "$@"; do command -v "$tool" >/dev/null || die "$tool is missing (apt-get install $tool)"; done
}

cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    sleep 0.3
    for pid in "${PIDS[@]}"; do kill -9 "$pid" 2>/dev/null; done
    ip netns delete "$NS_C" 2>/dev/null
    ip netns delete "$NS_C2" 2>/dev/null
    ip netns delete "$NS_S" 2>/dev/null
    [ -n "$WORK" ] && rm -rf "$WORK"
}

setup() {
    [ "$(id -u)" -eq 0 ] || die "run as root"
    need ip openssl timeout
    [ -x "$SERVER_BIN" ] || die "$SERVER_BIN missing: build first (scripts/build.sh)"
    [ -x "$CLIENT_BIN" ] || die "$CLIENT_BIN missing: build first (scripts/build.sh)"
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    WORK=$(mktemp -d /tmp/velmora-bench-XXXXXX)
    ip netns delete "$NS_C" 2>/dev/null
    ip netns delete "$NS_S" 2>/dev/null
    ip netns add "$NS_S" && ip netns add "$NS_C" || die "cannot create namespaces"
    ip -n "$NS_S" link set lo up
    ip -n "$NS_C" link set lo up
    ip link add vtb-s netns "$NS_S" type veth peer name vtb-c netns "$NS_C" || die "cannot create veth pair"
    ip -n "$NS_S" addr add "$ADDR_S/24" dev vtb-s
    ip -n "$NS_C" addr add "$ADDR_C/24" dev vtb-c
    ip -n "$NS_S" link set vtb-s up
    ip -n "$NS_C" link set vtb-c up
    openssl genpkey -algorithm ed25519 -out "$WORK/peer.pem" 2>/dev/null || die "openssl genpkey failed"
    PEER_KEY_HEX=$(openssl pkey -in "$WORK/peer.pem" -pubout -outform DER | tail -c 32 | od -An -tx1 | tr -d ' \n')
}

# write_config MTU [PEERS]: the peers "bench" (10.10.0.2) and "bulk"
# (10.10.0.3), and PEERS numbered
# peers "idle0".."idleN-1" (10.10.0.0/16 from 10.10.1.0 on) sharing one key.
write_config() {
    local mtu=$1 peers=${2:-0} i
    {
        printf '[server]\nlisten_addr = "%s"\nlisten_port = %s\n\n' "${LISTEN_ADDR:-$ADDR_S}" "$VPN_PORT"
        printf '[network]\nserver_ip = "10.10.0.1"\nnetmask = "255.255.0.0"\nmtu = %s\n\n' "$mtu"
        printf '[[peers]]\npeer_id = "bench"\npublic_key = "%s"\nip_address = "10.10.0.2"\n\n' "$PEER_KEY_HEX"
        printf '[[peers]]\npeer_id = "bulk"\npublic_key = "%s"\nip_address = "10.10.0.3"\n\n' "$PEER_KEY_HEX"
        for ((i = 0; i < peers; i++)); do
            printf '[[peers]]\npeer_id = "idle%d"\npublic_key = "%s"\nip_address = "10.10.%d.%d"\n\n' \
                "$i" "$PEER_KEY_HEX" $((1 + i / 250)) $((1 + i % 250))
        done
    } >"$WORK/server.toml"
}

# start_server [ARGS...]: the server in its namespace; sets SERVER_PID.
# SERVER_PREFIX (a command such as "taskset -c 0-3") runs in front of it.
start_server() {
    # shellcheck disable=SC2086
    NO_COLOR=1 VELMORA_LOG=warn ip netns exec "$NS_S" ${SERVER_PREFIX:-} "$SERVER_BIN" -c "$WORK/server.toml" "$@" \
        >"$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    PIDS+=("$SERVER_PID")
    local i
    for ((i = 0; i < 100; i++)); do
        ip netns exec "$NS_S" ss -Htln "sport = :$VPN_PORT" | grep -q . && return 0
        sleep 0.1
    done
    cat "$WORK/server.log" >&2
    die "server did not start"
}

stop_server() {
    kill -INT "$SERVER_PID" 2>/dev/null
    local i
    for ((i = 0; i < 50; i++)); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
}

# start_client MTU [ARGS...]: the tunnel client owning vtc0 in the client
# namespace as peer "bench"; sets CLIENT_PID once the tunnel is up.
# CLIENT_NS, CLIENT_SERVER and CLIENT_PEER pick another namespace, server
# address or peer.
start_client() {
    local mtu=$1 out
    shift
    out="$WORK/client-${CLIENT_PEER:-bench}.log"
    ip netns exec "${CLIENT_NS:-$NS_C}" "$CLIENT_BIN" tun --server "${CLIENT_SERVER:-$ADDR_S}:$VPN_PORT" \
        --key "$WORK/peer.pem" --peer-id "${CLIENT_PEER:-bench}" --tun vtc0 --netmask 255.255.0.0 --mtu "$mtu" \
        "$@" >"$out" 2>&1 &
    CLIENT_PID=$!
    PIDS+=("$CLIENT_PID")
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q '^ready' "$out" && return 0
        kill -0 "$CLIENT_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$out" >&2
    die "tunnel client did not come up"
}

stop_client() {
    kill "$CLIENT_PID" 2>/dev/null
    local i
    for ((i = 0; i < 30; i++)); do kill -0 "$CLIENT_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$CLIENT_PID" 2>/dev/null
    wait "$CLIENT_PID" 2>/dev/null
}

# Worker threads of the server: the CPUs it may use.
server_workers() { nproc; }

# A second client namespace on its own veth pair: 172.30.254.2 -> 172.30.254.1.
add_second_client_ns() {
    ip netns delete "$NS_C2" 2>/dev/null
    ip netns add "$NS_C2" || die "cannot create $NS_C2"
    ip -n "$NS_C2" link set lo up
    ip link add vtb-s2 netns "$NS_S" type veth peer name vtb-c2 netns "$NS_C2" || die "cannot create veth pair"
    ip -n "$NS_S" addr add 172.30.254.1/24 dev vtb-s2
    ip -n "$NS_C2" addr add 172.30.254.2/24 dev vtb-c2
    ip -n "$NS_S" link set vtb-s2 up
    ip -n "$NS_C2" link set vtb-c2 up
}
