#!/usr/bin/env bash
# The README's run command, both ways: each shows a working tunnel and leaves no namespace,
# interface or process behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
root=$(cd "$here/.." && pwd)

# What might be left: namespaces, links and the run's own processes (its service, its SSH peer,
# its wireguard-go peer), one per line.
snapshot() {
  ip netns list | awk '{print "namespace " $1}'
  ip -o link show | awk -F': ' '{print "link " $2}'
  pgrep -f "$root/build/native/service/runtime/tarvo-tunnel-svc|tarvo-ssh-peer -listen 10.95.0.1|wireguard-go -f wgrun" |
    sed 's/^/process /' || true
}
before=$(mktemp)
trap 'rm -f "$before"' EXIT
for mode in "" --wireguard; do
  snapshot | sort >"$before"
  out=$(timeout 600 "$root/scripts/run" $mode 2>&1) || fail "scripts/run $mode: $out"
  echo "$out"
  grep -q "stopped: reason user" <<<"$out" || fail "scripts/run $mode did not stop cleanly"
  # Only what is new counts: other work on the machine may come and go meanwhile.
  left=$(snapshot | sort | comm -13 "$before" -)
  expect_eq "scripts/run $mode leaves nothing behind" "$left" ""
done
