#!/usr/bin/env bash
# The README's run command, both ways: each shows a working tunnel and leaves no namespace,
# interface or process behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
root=$(cd "$here/.." && pwd)

snapshot() {
  echo "namespaces: $(ip netns list | awk '{print $1}' | sort | tr '\n' ' ')"
  echo "links: $(ip -o link show | awk -F': ' '{print $2}' | sort | tr '\n' ' ')"
  # The run's own processes: its service, its SSH peer, its wireguard-go peer.
  echo "processes: $(pgrep -c -f "$root/build/native/service/runtime/tarvo-tunnel-svc|tarvo-ssh-peer -listen 10.95.0.1|wireguard-go -f wgrun" || true)"
}
for mode in "" --wireguard; do
  before=$(snapshot)
  out=$(timeout 600 "$root/scripts/run" $mode 2>&1) || fail "scripts/run $mode: $out"
  echo "$out"
  grep -q "stopped: reason user" <<<"$out" || fail "scripts/run $mode did not stop cleanly"
  expect_eq "scripts/run $mode leaves nothing behind" "$(snapshot)" "$before"
done
