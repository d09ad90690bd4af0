#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need,
# skipping those already present. Run as root. The compiler is clang 19 from
# Debian's archive (README: Building); g++ is only there for the test that
# checks the build refuses it.
set -eu
PKGS="cmake ninja-build clang-19 libclang-rt-19-dev llvm-19 g++ pkg-config libboost1.81-dev libssl-dev libsodium-dev
librust-blake3-dev libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libfmt-dev
libgtest-dev libgmock-dev libbenchmark-dev b3sum iproute2 iputils-ping procps curl openssl nginx"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi
