#!/usr/bin/env bash
# The SSH tunnel end to end: the console service (engine, the Wintun stand-in, NetCfg on the
# real IP stack) in a client namespace, driven over tarvoctl, against the SSH test peer in a
# server namespace. The two are joined by two veth pairs (two uplinks); the peer listens on an
# address of its own reachable over either, and holds an address "behind" it that only the
# tunnel reaches.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc=$build/service/runtime/tarvo-tunnel-svc
ctl=$build/tools/tarvoctl/tarvoctl
probe=$here/tunnel_probe.py
"$here/peer/build.sh" "$build"
peer=$build/tests/peer/tarvo-ssh-peer

nsp=tarvo-ep-$$
nsc=tarvo-ec-$$
work=$(mktemp -d)
peer_pid=
svc_pid=
ctl_pid=
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in $ctl_pid $svc_pid $peer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  if [[ -n "${KEEP_LOGS:-}" ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM

server=10.97.0.1   # the peer's listening address, on its loopback
behind=10.60.0.1   # only through the tunnel
ip netns add "$nsp"
ip netns add "$nsc"
for ns in "$nsp" "$nsc"; do
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip link add pa$$ netns "$nsp" type veth peer name ua netns "$nsc"
ip link add pb$$ netns "$nsp" type veth peer name ub netns "$nsc"
ip -n "$nsp" addr add 10.99.0.1/24 dev pa$$
ip -n "$nsp" addr add 10.98.0.1/24 dev pb$$
ip -n "$nsc" addr add 10.99.0.2/24 dev ua
ip -n "$nsc" addr add 10.98.0.2/24 dev ub
for link in pa$$ pb$$; do ip -n "$nsp" link set "$link" up; done
for link in ua ub; do ip -n "$nsc" link set "$link" up; done
ip -n "$nsp" addr add $server/32 dev lo
ip -n "$nsp" addr add $behind/32 dev lo
ip -n "$nsc" route add default via 10.99.0.1 dev ua

# start_peer [PEER FLAGS...]: the peer with its TUN device tunp, the client's key authorised.
start_peer() {
  : >"$work/peer.log"
  timeout 300 ip netns exec "$nsp" "$peer" -listen $server:2222 -host-key "$work/hostkey" \
    -host-key-out "$work/hostkey.pub" -authorized-key "$work/authorized" -tun tunp "$@" \
    2>"$work/peer.log" 7>&- &
  peer_pid=$!
  wait_for_line "$work/peer.log" "listening on" 20
  ip -n "$nsp" addr add 10.77.0.1 peer 10.77.0.2 dev tunp 2>/dev/null || true
  ip -n "$nsp" link set tunp up
}
stop_peer() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
}

start_service_session "$nsc" "$svc" "$ctl"
log_has() { grep -qF -- "[tarvo-tunnel-svc] $1" "$work/svc"; }

send set-logging on
send get-public-key
wait_for_line "$work/ctl" "publicKey=" 10
sed -n 's/.*publicKey=//p' "$work/ctl" | head -1 >"$work/authorized"
start_peer
host_key=$(cut -d' ' -f1,2 "$work/hostkey.pub")

echo "--- apply: connected, packets through the tunnel, counted"
apply() {
  send "apply-ssh --generation $1 provider=ssh endpoint=$server:2222 hostKey=\"${2:-$host_key}\"" \
    "clientVirtualIp=10.77.0.2 proxyCidrs=10.60.0.0/24,10.97.0.0/16"
}
apply 1
await connected 1 "stateChanged state=connected generation=1" 30
ip -n "$nsc" link show corvel_client >/dev/null || fail "no adapter in the client namespace"
ip -n "$nsc" route get $server | grep -q "dev ua" || fail "the endpoint is not bypassed: $(ip -n "$nsc" route)"
log_has "ssh engine: endpoint=<hidden> captured by tunnel routes, bypass installed" ||
  fail "no bypass log line"
ip netns exec "$nsc" python3 "$probe" echo $behind 10 >"$work/echo"
expect_eq "ping behind the peer" "$(head -1 "$work/echo")" "echo sent=10 received=10"
ip netns exec "$nsp" python3 "$probe" sink $behind 5001 >"$work/sink" 7>&- &
sink_pid=$!
wait_for_line "$work/sink" "listening" 10
timeout 60 ip netns exec "$nsc" python3 "$probe" source $behind 5001 $((4 << 20)) >"$work/source"
wait $sink_pid
expect_eq "4 MiB up to the address behind the peer" "$(sed -n 2p "$work/sink")" \
  "$(sed -n 1p "$work/source" | sed 's/^sent/received/')"
send get-stats
wait_for_line "$work/ctl" "rxBytes=" 10
read -r rx tx < <(sed -n 's/.*rxBytes=\([0-9]*\) txBytes=\([0-9]*\).*/\1 \2/p' "$work/ctl" | tail -1)
((tx > (4 << 20) && rx > 0)) || fail "getStats: rx=$rx tx=$tx"
echo "ok: getStats counts the transfer: rx=$rx tx=$tx"

echo "--- an administrator's status, three times in a row, beside the application's client"
# Observers read counters the service publishes every second: give them one period to show the
# transfer.
deadline=$((SECONDS + 5))
while ((SECONDS < deadline)); do
  nsenter --target "$svc_main" --mount "$ctl" status 7>&- | grep -qE '^  transfer: .* [0-9.]+ MiB sent$' && break
  sleep 0.1
done
for run in 1 2 3; do
  status=$(nsenter --target "$svc_main" --mount "$ctl" status 7>&-) ||
    fail "tarvoctl status #$run failed: $status"
  for line in "tunnel: connected" "  generation: 1" "  provider: ssh" "  endpoint: $server:2222"; do
    grep -qxF -- "$line" <<<"$status" || fail "tarvoctl status #$run has no '$line': $status"
  done
  grep -qE '^  connected for: ([0-9]+m )?[0-9]+s$' <<<"$status" &&
    grep -qE '^  transfer: .* received, [0-9.]+ MiB sent$' <<<"$status" ||
    fail "tarvoctl status #$run: $status"
  echo "ok: tarvoctl status #$run exits 0 and shows connected"
done
printf '%s\n' "$status"
ip netns exec "$nsc" python3 "$probe" echo $behind 3 >"$work/echo"
expect_eq "the tunnel is still up after the status views" "$(head -1 "$work/echo")" \
  "echo sent=3 received=3"
! grep -qF "stateChanged state=stopping" "$work/ctl" || fail "a status view stopped the tunnel"

echo "--- the physical default route moves to the second uplink: reconnecting, connected"
ip -n "$nsc" route replace default via 10.98.0.1 dev ub
await connected 2 "stateChanged state=connected generation=1" 30
grep -qF "stateChanged state=reconnecting generation=1" "$work/ctl" || fail "no reconnecting: $(cat "$work/ctl")"
ip -n "$nsc" route get $server | grep -q "dev ub" || fail "the bypass did not follow: $(ip -n "$nsc" route)"
ip netns exec "$nsc" python3 "$probe" echo $behind 5 >"$work/echo"
expect_eq "ping over the new uplink" "$(head -1 "$work/echo")" "echo sent=5 received=5"

echo "--- the peer dies: failed with the session's text, retries at 2 s, 4 s, then connected"
stop_peer
await failed 1 "stateChanged state=failed generation=1 error=ssh session" 30
wait_for_line "$work/svc" "orchestrator: schedule session retry #2 in 4000ms" 30
log_has "orchestrator: schedule session retry #1 in 2000ms" || fail "no first retry at 2 s"
start_peer
await connected 3 "stateChanged state=connected generation=1" 60
ip netns exec "$nsc" python3 "$probe" echo $behind 3 >"$work/echo"
expect_eq "ping after the peer returned" "$(head -1 "$work/echo")" "echo sent=3 received=3"

echo "--- a host key that is not the server's"
other=$(ssh-keygen -q -t ed25519 -N '' -f "$work/other" -C other && cut -d' ' -f1,2 "$work/other.pub")
apply 2 "$other"
await failed 1 "stateChanged state=failed generation=2 error=SSH host key verification failed" 30
apply 3
await connected 1 "stateChanged state=connected generation=3" 60

echo "--- each misbehaviour of the server fails the session with its word"
generation=3
stop_peer
await failed $(($(count "stateChanged state=failed ") + 1)) "stateChanged state=failed " 30
# first_failure: the first failure after the last time the tunnel came up.
first_failure() {
  awk '/^stateChanged state=connected /{found=""} /^stateChanged state=failed / && found=="" {found=$0} END{print found}' "$work/ctl"
}
for case in "close-channel eof" "eof eof" "bad-length invalid_frame_length" \
  "bad-packet invalid_packet" "drop read_failed"; do
  read -r switch word <<<"$case"
  start_peer -misbehave "$switch"
  await connected $(($(count "stateChanged state=connected ") + 1)) "stateChanged state=connected " 30
  await failed $(($(count "stateChanged state=failed ") + 1)) "stateChanged state=failed " 30
  expect_eq "$switch" "$(first_failure)" \
    "stateChanged state=failed generation=$generation error=ssh session $word"
  stop_peer
done
start_peer
await connected $(($(count "stateChanged state=connected ") + 1)) "stateChanged state=connected " 30

echo "--- stop with reason user: the service ends and leaves nothing of ours"
send "stop --reason user"
await stopped 1 "stateChanged state=stopped generation=$generation" 30
exec 7>&-
wait "$ctl_pid" || true
ctl_pid=
wait_service 0 "a user stop ends the service"
[[ -z "$(ip -n "$nsc" -o link show type tun)" ]] || fail "a TUN device is left: $(ip -n "$nsc" link)"
expect_eq "client addresses" "$(ip -n "$nsc" -4 -o addr show | awk '{print $2, $4}' | sort)" \
  "$(printf 'lo 127.0.0.1/8\nua 10.99.0.2/24\nub 10.98.0.2/24')"
expect_eq "client routes" "$(ip -n "$nsc" route | sort)" \
  "$(printf '%s\n' 'default via 10.98.0.1 dev ub ' \
    '10.98.0.0/24 dev ub proto kernel scope link src 10.98.0.2 ' \
    '10.99.0.0/24 dev ua proto kernel scope link src 10.99.0.2 ' | sort)"
