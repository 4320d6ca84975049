#!/usr/bin/env bash
# The WireGuard tunnel through faults of its physical path and of its own data plane, with the
# service (engine -> WireGuard-NT stand-in -> wireguard-go) in a client namespace on a LAN with
# two routers, and a wireguard-go peer beyond them whose endpoint is reached through the
# client's gateway (two_router_lan in lib.sh). Each fault is checked by traffic through the
# tunnel and by what the state said:
#   - the link goes down for 3 s and comes back with its default route, as a DHCP client puts
#     it back: traffic flows again, over a bypass route through the gateway, and the state was
#     never failed (a full tunnel, then a split one whose prefixes cover the endpoint);
#   - the gateway goes away for good and the other router takes over: the same;
#   - the service's wireguard-go is killed: the state fails with "adapter_down" within seconds,
#     and the retry brings the tunnel back;
#   - the server stops answering: with the silent-server bound shortened for this run
#     (TARVO_TEST_WG_HANDSHAKE_LIMITS_MS=15000,6000 instead of 180 s + two keepalive
#     intervals), an idle tunnel is left alone past the bound, and a sending one fails with
#     "handshake_timeout" after it and comes back once the server answers again.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc"
ctl="$build/tools/tarvoctl/tarvoctl"
[[ -x /usr/bin/wireguard-go && -x /usr/bin/wg ]] || fail "wireguard-go and wg are needed"

t=$$
nsc=tarvo-fc-$t
nss=tarvo-fs-$t
nsa=tarvo-fa-$t
nsb=tarvo-fb-$t
nsp=tarvo-fp-$t
wgs=wgf$t
work=$(mktemp -d)
svc_pid=
ctl_pid=
peer_pid=
cleanup() {
  local rc=$? ns
  if ((rc != 0)) && [[ -f "$work/svc" ]]; then
    echo "--- service output" >&2
    tail -n 60 "$work/svc" >&2
  fi
  exec 7>&- 2>/dev/null || true
  [[ -n $peer_pid ]] && kill -CONT "$peer_pid" 2>/dev/null
  for pid in $ctl_pid $svc_pid $peer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for ns in "$nsc" "$nss" "$nsa" "$nsb" "$nsp"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

two_router_lan "$nsc" "$nss" "$nsa" "$nsb" "$nsp" "$t"
ip -n "$nsp" addr add 172.30.0.1/32 dev lo

umask 077
wg genkey >"$work/peer.key"
wg genkey >"$work/client.key"
umask 022
ip netns exec "$nsp" env WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f "$wgs" \
  >"$work/peer.log" 2>&1 7>&- &
peer_pid=$!
for ((i = 0; i < 100; i++)); do
  ip -n "$nsp" link show "$wgs" >/dev/null 2>&1 && [[ -S /var/run/wireguard/$wgs.sock ]] && break
  sleep 0.05
done
ip netns exec "$nsp" wg set "$wgs" private-key "$work/peer.key" listen-port 51820 \
  peer "$(wg pubkey <"$work/client.key")" allowed-ips 10.8.0.2/32
ip -n "$nsp" addr add 10.8.0.1/24 dev "$wgs"
ip -n "$nsp" link set "$wgs" up

generation=0
apply() {  # apply FIELDS...: the next generation
  send apply-wireguard --generation $((++generation)) --private-key-file "$work/client.key" \
    "peerPublicKey=$(wg pubkey <"$work/peer.key") endpointIp=172.30.0.1 endpointPort=51820" \
    "clientAddress=10.8.0.2/32 serviceVirtualIp=10.8.0.1 mtu=1380" "$@"
}
states() { grep -F "state -> " "$work/svc" | sed 's/.*\(state -> \)/\1/' || true; }
# carries_within SECONDS WHAT: an echo through the tunnel is answered within SECONDS; prints
# how long it took.
carries_within() {
  local start=$EPOCHREALTIME deadline=$((SECONDS + $1))
  while ((SECONDS < deadline)); do
    if [[ $(ip netns exec "$nsc" python3 "$here/tunnel_probe.py" echo 10.8.0.1 1 | sed -n 1p) == \
      "echo sent=1 received=1" ]]; then
      awk -v a="$EPOCHREALTIME" -v b="$start" 'BEGIN { printf "%.1f", a - b }'
      return 0
    fi
  done
  fail "$2: no echo through the tunnel within $1 s; endpoint $(ip -n "$nsc" route get 172.30.0.1)"
}
# endpoint_via GATEWAY: the endpoint leaves through that gateway, not into the tunnel.
endpoint_via() {
  ip -n "$nsc" route get 172.30.0.1 | grep -qF "via $1 dev lc$t" ||
    fail "endpoint not through $1: $(ip -n "$nsc" route get 172.30.0.1)"
}
# no_loop WHAT: the tunnel device is not fed the tunnel's own packets (the endpoint routed into
# it): idle, it sends next to nothing in two seconds.
no_loop() {
  local a b
  a=$(ip netns exec "$nsc" cat /sys/class/net/corvel_client/statistics/tx_bytes)
  sleep 2
  b=$(ip netns exec "$nsc" cat /sys/class/net/corvel_client/statistics/tx_bytes)
  ((b - a < 100000)) || fail "$1: the tunnel sent $((b - a)) bytes in 2 s while idle: a loop"
}
# no_state_change SINCE WHAT: no state change after the first SINCE lines.
no_state_change() {
  local after
  after=$(states | tail -n +$(($1 + 1)))
  [[ -z $after ]] || fail "$2: the state changed: $after"
}
data_plane() {
  local pid
  for pid in $(ip netns pids "$nsc"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && echo "$pid"
  done
  return 0
}

start_service_session "$nsc" "$svc" "$ctl"
send set-logging on
apply allowedIps=0.0.0.0/0 persistentKeepalive=5
await connected 1 "stateChanged state=connected generation=1" 30
carries_within 10 "full tunnel" >/dev/null
no_loop "full tunnel"
endpoint_via 10.99.0.1

# flap GATEWAY WHAT: the link down for 3 s, then up with its default route through GATEWAY.
flap() {
  local before took
  before=$(states | wc -l)
  ip -n "$nsc" link set "lc$t" down
  sleep 3
  ip -n "$nsc" link set "lc$t" up
  ip -n "$nsc" route replace default via "$1"
  took=$(carries_within 15 "$2: after the link came back")
  no_loop "$2"
  endpoint_via "$1"
  no_state_change "$before" "$2"
  echo "ok: $2: a 3 s link flap, traffic back ${took} s after the link, the state connected"
}
# roam FROM TO OLD NEW WHAT: router FROM leaves for good, TO takes over, the default route
# moves from gateway OLD to NEW.
roam() {
  local before took
  before=$(states | wc -l)
  lan_router "$([[ $1 == a ]] && echo "$nsa" || echo "$nsb")" "$1" "$t" off
  lan_router "$([[ $2 == a ]] && echo "$nsa" || echo "$nsb")" "$2" "$t" on
  ip -n "$nsc" route replace default via "$4"
  took=$(carries_within 15 "$5: after the roam")
  no_loop "$5"
  endpoint_via "$4"
  # A full tunnel's blocking rules may refuse the probe's send outright: only an answer fails.
  [[ $(ip netns exec "$nsc" python3 "$here/tunnel_probe.py" echo "$3" 1 2>&1 | sed -n 1p) != \
    "echo sent=1 received=1" ]] || fail "$5: the old gateway $3 still answers"
  no_state_change "$before" "$5"
  echo "ok: $5: the gateway gone, the other router took over, traffic back ${took} s after"
}

flap 10.99.0.1 "full tunnel"
roam a b 10.99.0.1 10.99.0.254 "full tunnel"

# A split configuration whose prefixes cover the endpoint: its bypass must follow too.
apply allowedIps=10.8.0.0/24,172.30.0.0/16 persistentKeepalive=5
wait_for_line "$work/svc" "orchestrator: wg hotNetwork applied" 20
carries_within 10 "split tunnel" >/dev/null
flap 10.99.0.254 "split tunnel"
roam b a 10.99.0.254 10.99.0.1 "split tunnel"

# The data plane's own process dies: the state says so within seconds and the retry's cold
# start brings the tunnel back.
before=$(states | wc -l)
wg_pid=$(data_plane)
[[ -n $wg_pid ]] || fail "no wireguard-go while connected"
killed=$SECONDS
kill -KILL "$wg_pid"
wait_for_line "$work/svc" "state -> failed gen=$generation reason=adapter_down" 10
noticed=$((SECONDS - killed))
wait_for_line "$work/svc" "state -> connected gen=$generation" 15
took=$(carries_within 10 "after the data plane was restarted")
expect_eq "state changes after the data plane was killed" "$(states | tail -n +$((before + 1)))" \
"state -> failed gen=$generation reason=adapter_down
state -> reconnecting gen=$generation
state -> connected gen=$generation"
[[ -n $(data_plane) && $(data_plane) != "$wg_pid" ]] || fail "no new wireguard-go"
echo "ok: a killed wireguard-go fails the state within ${noticed} s and the tunnel comes back"

send stop --reason user
exec 7>&-
wait "$ctl_pid" || true
ctl_pid=
wait_service 0 "the service ends after a user stop"

# The silent server, with the bound shortened for this run only. Shorter than WireGuard's own
# two-minute renewal, it would trip a healthy sending tunnel too: the checks below end within
# it.
rm -f "$work/in"
export TARVO_TEST_WG_HANDSHAKE_LIMITS_MS=15000,6000
start_service_session "$nsc" "$svc" "$ctl"
unset TARVO_TEST_WG_HANDSHAKE_LIMITS_MS
generation=0
send set-logging on
apply allowedIps=10.8.0.0/24 persistentKeepalive=0
await connected 1 "stateChanged state=connected generation=1" 30
carries_within 10 "idle tunnel" >/dev/null
sleep 30
! grep -qF "handshake_timeout" "$work/svc" || fail "an idle tunnel failed with handshake_timeout"
echo "ok: an idle tunnel is left alone 30 s after its handshake (bound 15 s + 6 s)"

apply allowedIps=10.8.0.0/24 persistentKeepalive=5
wait_for_line "$work/svc" "orchestrator: wg hotDriver applied" 20
kill -STOP "$peer_pid"
stopped=$SECONDS
wait_for_line "$work/svc" "state -> failed gen=2 reason=handshake_timeout" 45
noticed=$((SECONDS - stopped))
((noticed >= 20)) || fail "handshake_timeout after ${noticed} s, before the bound"
wait_for_line "$work/svc" "state -> connected gen=2" 15
kill -CONT "$peer_pid"
took=$(carries_within 20 "after the server answered again")
send get-state
wait_for_line "$work/ctl" "state=connected generation=2" 10
echo "ok: a silent server fails the state with handshake_timeout ${noticed} s after it stopped" \
  "(keepalives every 5 s), and the tunnel carries again ${took} s after it answers"

send stop --reason user
exec 7>&-
wait "$ctl_pid" || true
ctl_pid=
wait_service 0 "the service ends after a user stop"
