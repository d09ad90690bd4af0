#!/bin/sh
# Runs the built server on the demo configuration of examples/ (as root: the
# server creates its TUN interface, which it brings up itself).
#
# The configuration is copied to $DEMO_DIR/server.toml (default build/demo) on
# the first run and used from there, so that POST /sync, which rewrites the
# configuration file, never touches examples/. Delete that copy to start afresh.
#
#   scripts/demo.sh                          # asymmetric mode
#   scripts/demo.sh --stealth 127.0.0.1:8443 # stealth mode with a camouflage target
#
# Environment: BUILD_DIR (default build), DEMO_DIR (default $BUILD_DIR/demo),
# CONTROL_ADDR (default 127.0.0.1:3001); extra arguments go to the server.
set -eu
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
DEMO_DIR=${DEMO_DIR:-$BUILD_DIR/demo}
CONTROL_ADDR=${CONTROL_ADDR:-127.0.0.1:3001}
# CMake puts the program under server/ in the build directory.
BIN=$BUILD_DIR/server/velmora-server
[ -x "$BIN" ] || BIN=$BUILD_DIR/velmora-server

if [ "$(id -u)" -ne 0 ]; then
    echo "demo.sh: run as root: the server creates a TUN interface" >&2
    exit 1
fi
if [ ! -x "$BIN" ]; then
    echo "demo.sh: $BIN is missing; build first (scripts/run.sh or scripts/build.sh)" >&2
    exit 1
fi
# A fresh machine may not have the TUN driver loaded or its device node made.
if [ ! -c /dev/net/tun ]; then
    modprobe tun 2>/dev/null || true
    if [ ! -c /dev/net/tun ]; then
        mkdir -p /dev/net
        mknod /dev/net/tun c 10 200
        chmod 0666 /dev/net/tun
    fi
fi

mkdir -p "$DEMO_DIR"
if [ ! -e "$DEMO_DIR/server.toml" ]; then
    cp examples/demo.toml "$DEMO_DIR/server.toml"
fi

echo "Configuration: $DEMO_DIR/server.toml (a copy of examples/demo.toml)"
echo "Control API:   http://$CONTROL_ADDR  (curl http://$CONTROL_ADDR/status)"
echo "Stop with Ctrl-C."
exec "$BIN" -c "$DEMO_DIR/server.toml" --control-addr "$CONTROL_ADDR" "$@"
