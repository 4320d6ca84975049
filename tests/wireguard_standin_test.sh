#!/usr/bin/env bash
# The WireGuard-NT stand-in over wireguard-go (tests/wireguard_standin_test.cpp), in a network
# namespace and a mount namespace with a private /run made here, so that its TUN devices and
# control sockets meet nobody else's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
[[ -x /usr/bin/wireguard-go ]] || fail "wireguard-go is needed"

ns=tarvo-ws-$$
cleanup() { ip netns del "$ns" 2>/dev/null || true; }
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" unshare --mount --propagation private sh -c \
  'mount -t tmpfs tarvo-run /run && exec timeout 300 "$0"' "$build/tests/wireguard_standin_test" ||
  fail "WireGuard-NT stand-in over wireguard-go"
expect_eq "no wireguard-go left in the namespace" "$(ip netns pids "$ns")" ""
