#!/usr/bin/env bash
# The WireGuard tunnel end to end on Linux, in two network namespaces made here and joined by a
# veth pair: the console service (engine -> WireGuard-NT stand-in -> wireguard-go) in the client
# namespace, driven by tarvoctl, against a peer run by Debian's wireguard-go and wg in the other.
# Packets and a TCP transfer cross the tunnel and the service's counters are the driver's; each
# kind of configuration change takes its in-place path without leaving "connected" or making a
# new adapter (keepalive, private key and endpoint: driver; DNS and allowed IPs: network); an
# endpoint inside the allowed IPs gets its bypass route; a full tunnel (0.0.0.0/0) takes the
# traffic for an address reachable only through the server, over a physical default route of
# priority 0, while the endpoint's bypass keeps the tunnel's own packets outside; stop leaves the
# namespace as it was, and a killed service leaves no wireguard-go behind. Processes are looked
# for only in the client namespace, where the service and its wireguard-go run.
#
# The service runs in a mount namespace of its own with a private /run, so its control socket
# and its wireguard-go's socket cannot meet another copy's on this machine; tarvoctl joins it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc"
ctl="$build/tools/tarvoctl/tarvoctl"
[[ -x /usr/bin/wireguard-go && -x /usr/bin/wg ]] || fail "wireguard-go and wg are needed"

nsp=tarvo-wp-$$
nsc=tarvo-wc-$$
nso=tarvo-wo-$$
wgp=wgp$$
work=$(mktemp -d)
svc_pid=
peer_pid=
session_pid=
cleanup() {
  local rc=$?
  if ((rc != 0)) && [[ -f "$work/svc" ]]; then
    echo "--- service output" >&2
    tail -n 40 "$work/svc" >&2
  fi
  exec 7>&- 2>/dev/null || true
  for pid in $session_pid $svc_pid $peer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  ip netns del "$nso" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

veth_pair "$nsp" wvp$$ "$nsc" wvc$$ 10.98.0
# The client's physical default path; the peer's endpoint lies beyond it.
ip -n "$nsc" route add default via 10.98.0.1 dev wvc$$
ip -n "$nsp" addr add 172.30.0.1/32 dev lo

# Beyond the peer, a host that stands for the internet: 198.51.100.7 answers only the tunnel's
# addresses (10.8.0.0/24), which the peer forwards; the client's physical address gets no reply.
ip netns add "$nso"
ip -n "$nso" link set lo up
ip link add wvo$$ netns "$nso" type veth peer name wvs$$ netns "$nsp"
ip -n "$nsp" addr add 10.97.0.1/24 dev wvs$$
ip -n "$nso" addr add 10.97.0.2/24 dev wvo$$
ip -n "$nsp" link set wvs$$ up
ip -n "$nso" link set wvo$$ up
ip -n "$nso" addr add 198.51.100.7/32 dev lo
ip -n "$nso" route add 10.8.0.0/24 via 10.97.0.1
ip -n "$nsp" route add 198.51.100.0/24 via 10.97.0.2
ip netns exec "$nsp" sysctl -qw net.ipv4.ip_forward=1

# The peer: 10.8.0.1 and 10.9.0.1 behind its WireGuard interface.
umask 077
wg genkey >"$work/peer.key"
wg pubkey <"$work/peer.key" >"$work/peer.pub"
wg genkey >"$work/client.key"
wg pubkey <"$work/client.key" >"$work/client.pub"
wg genkey >"$work/client2.key"
ip netns exec "$nsp" env WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f "$wgp" \
  >"$work/peer.log" 2>&1 &
peer_pid=$!
for ((i = 0; i < 100; i++)); do
  ip -n "$nsp" link show "$wgp" >/dev/null 2>&1 && [[ -S /var/run/wireguard/$wgp.sock ]] && break
  sleep 0.05
done
ip netns exec "$nsp" wg set "$wgp" private-key "$work/peer.key" listen-port 51820 \
  peer "$(cat "$work/client.pub")" allowed-ips 10.8.0.2/32
ip -n "$nsp" addr add 10.8.0.1/24 dev "$wgp"
ip -n "$nsp" addr add 10.9.0.1/24 dev "$wgp"
ip -n "$nsp" link set "$wgp" up

# The data plane's processes: those in the client namespace, where only this test's run.
data_planes() {
  local pid
  for pid in $(ip netns pids "$nsc"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == wireguard-go ]] && echo "$pid"
  done
  return 0
}

routes_before=$(ip -n "$nsc" route show table all)
links_before=$(ip -n "$nsc" -o link show | awk -F': ' '{print $2}')

# The service in the client namespace with a private /run; its pid is the namespace's handle.
ip netns exec "$nsc" unshare --mount --propagation private sh -c \
  'mount -t tmpfs tarvo-run /run && exec timeout 300 "$0" --console' "$svc" \
  >"$work/svc" 2>&1 </dev/null &
svc_pid=$!
wait_for_line "$work/svc" "running in console mode" 20
for ((i = 0; i < 200; i++)); do
  nsenter --target "$svc_pid" --mount test -S /run/tarvo-tunnel-svc.sock && break
  sleep 0.05
done

# One session for the whole test: the service ends when its client goes.
mkfifo "$work/in"
nsenter --target "$svc_pid" --mount "$ctl" session <"$work/in" >"$work/out" 2>&1 &
session_pid=$!
exec 7>"$work/in"
send() { echo "$*" >&7; }
peer_pub=$(cat "$work/peer.pub")
base="peerPublicKey=$peer_pub endpointIp=172.30.0.1 endpointPort=51820 clientAddress=10.8.0.2/32
  serviceVirtualIp=10.8.0.1 mtu=1380"
apply() {  # apply GENERATION KEYFILE FIELDS...
  local generation=$1 keyfile=$2
  shift 2
  send apply-wireguard --generation "$generation" --private-key-file "$keyfile" $base "$@"
}
stats() {
  send get-stats
  wait_for_count "$work/out" "response ok=1 rxBytes=" $1 10
  grep -F "response ok=1 rxBytes=" "$work/out" | tail -n 1
}

send set-logging on
apply 1 "$work/client.key" allowedIps=10.8.0.0/24 dnsServers=10.8.0.53 persistentKeepalive=15
send wait connected 30000
wait_for_line "$work/out" "stateChanged state=connected generation=1" 30
echo "ok: the tunnel comes up"
index=$(ip -n "$nsc" -o link show corvel_client | cut -d: -f1)
[[ -n "$index" ]] || fail "no corvel_client interface"
ip -n "$nsc" -4 addr show dev corvel_client | grep -qF "10.8.0.2" || fail "no tunnel address"

ping_peer() {  # ping_peer ADDRESS WHAT: echo requests through the tunnel, all answered
  local result
  result=$(ip netns exec "$nsc" python3 "$here/tunnel_probe.py" echo "$1" 3 | sed -n 1p)
  [[ "$result" == "echo sent=3 received=3" ]] || fail "echo to $1 $2: $result"
}
ping_peer 10.8.0.1 "through the tunnel"
echo "ok: ping crosses the tunnel"
ip netns exec "$nsp" timeout 30 iperf3 -s -1 -B 10.8.0.1 >/dev/null 2>&1 &
iperf_pid=$!
sleep 0.3
ip netns exec "$nsc" timeout 30 iperf3 -c 10.8.0.1 -n 8M >/dev/null || fail "TCP transfer failed"
wait "$iperf_pid" || true
echo "ok: 8 MiB over TCP through the tunnel"

# The service's counters against its own wireguard-go's (over that process's control socket,
# read between two reads of the service's) and against the peer's: the peer cannot have received
# more than was sent, nor sent less than arrived.
uapi_transfer() {
  nsenter --target "$svc_pid" --mount python3 -c '
import socket
s = socket.socket(socket.AF_UNIX)
s.connect("/run/wireguard/corvel_client.sock")
s.sendall(b"get=1\n\n")
reply = b""
while not reply.endswith(b"\n\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
fields = dict(l.split("=", 1) for l in reply.decode().splitlines() if "=" in l)
print(fields["rx_bytes"], fields["tx_bytes"])'
}
counter() { sed "s/.*$1=\([0-9]*\).*/\1/" <<<"$2"; }
first=$(stats 1)
read -r own_rx own_tx <<<"$(uapi_transfer)"
second=$(stats 2)
read -r peer_rx peer_tx <<<"$(ip netns exec "$nsp" wg show "$wgp" transfer | awk '{print $2, $3}')"
rx1=$(counter rxBytes "$first"); tx1=$(counter txBytes "$first")
rx2=$(counter rxBytes "$second"); tx2=$(counter txBytes "$second")
# wireguard-go adds to its counters after the fact: most of the transfer is enough here.
((tx1 > 4000000)) || fail "txBytes $tx1 far below the transfer"
((tx1 <= own_tx && own_tx <= tx2)) || fail "service tx $tx1..$tx2, its wireguard-go $own_tx"
((rx1 <= own_rx && own_rx <= rx2)) || fail "service rx $rx1..$rx2, its wireguard-go $own_rx"
((peer_rx <= tx2 && rx1 <= peer_tx + 1000)) || fail "service $rx2/$tx2, peer $peer_tx/$peer_rx"
echo "ok: getStats reports the driver's byte counts ($tx1 sent, $rx1 received)"

# in_place GENERATION LOGLINE FIELDS...: an update that keeps the adapter, the interface and the
# state, and takes the path LOGLINE names.
in_place() {
  local generation=$1 line=$2 before created
  shift 2
  before=$(grep -cF "$line" "$work/svc" || true)
  created=$(grep -cF "wgengine: adapter created" "$work/svc")
  apply "$generation" "$@"
  wait_for_count "$work/svc" "$line" $((before + 1)) 20
  send get-state
  wait_for_line "$work/out" "state=connected generation=$generation needsRestart=0" 10
  [[ $(grep -cF "wgengine: adapter created" "$work/svc") == "$created" ]] ||
    fail "generation $generation made a new adapter"
  [[ $(ip -n "$nsc" -o link show corvel_client | cut -d: -f1) == "$index" ]] ||
    fail "generation $generation replaced the interface"
}
key=$work/client.key
in_place 2 "orchestrator: wg hotDriver applied" "$key" allowedIps=10.8.0.0/24 \
  dnsServers=10.8.0.53 persistentKeepalive=5
# The client's own setting, read back from its wireguard-go.
expect_eq "the client's keepalive after the update" \
  "$(nsenter --target "$svc_pid" --mount --net wg show corvel_client persistent-keepalive)" \
  "$peer_pub	5"
echo "ok: a keepalive change is a driver-only update"
in_place 3 "orchestrator: wg hotNetwork applied" "$key" allowedIps=10.8.0.0/24 \
  dnsServers=10.8.0.54 persistentKeepalive=5
echo "ok: a DNS change is a network-only update"
ip netns exec "$nsp" wg set "$wgp" peer "$(cat "$work/client.pub")" allowed-ips 10.8.0.2/32,10.9.0.0/24
in_place 4 "orchestrator: wg hotNetwork applied" "$key" allowedIps=10.8.0.0/24,10.9.0.0/24 \
  dnsServers=10.8.0.54 persistentKeepalive=5
ip -n "$nsc" route show dev corvel_client | grep -qF "10.9.0.0/24" || fail "no route for 10.9.0.0/24"
ping_peer 10.9.0.1 "over the new prefix"
echo "ok: an allowed-IPs change is a network-only update and its prefix carries packets"

# An endpoint inside the allowed IPs keeps its way out over the physical interface.
in_place 5 "orchestrator: wg hotNetwork applied" "$key" allowedIps=10.8.0.0/24,172.30.0.0/16 \
  dnsServers=10.8.0.54 persistentKeepalive=5
wait_for_line "$work/svc" "wgengine: installed 1 bypass route(s) because AllowedIPs would capture them" 5
ip -n "$nsc" route get 172.30.0.1 | grep -qF "via 10.98.0.1 dev wvc$$" ||
  fail "endpoint routed into the tunnel: $(ip -n "$nsc" route get 172.30.0.1)"
ip -n "$nsc" route get 172.30.0.7 | grep -qF "dev corvel_client" || fail "172.30.0.0/16 not tunnelled"
ping_peer 10.8.0.1 "with the bypass in place"
echo "ok: the endpoint inside the allowed IPs gets its bypass route"

# A new private key and a new endpoint reconfigure the driver's peer on the same adapter, and
# the tunnel carries packets with each.
ip netns exec "$nsp" wg set "$wgp" peer "$(cat "$work/client.pub")" remove \
  peer "$(wg pubkey <"$work/client2.key")" allowed-ips 10.8.0.2/32
key=$work/client2.key
in_place 6 "orchestrator: wg hotDriver applied" "$key" allowedIps=10.8.0.0/24,172.30.0.0/16 \
  dnsServers=10.8.0.54 persistentKeepalive=5
ping_peer 10.8.0.1 "with the new private key"
ip netns exec "$nsp" wg set "$wgp" listen-port 51821
base=${base/endpointPort=51820/endpointPort=51821}
in_place 7 "orchestrator: wg hotDriver applied" "$key" allowedIps=10.8.0.0/24,172.30.0.0/16 \
  dnsServers=10.8.0.54 persistentKeepalive=5
ping_peer 10.8.0.1 "over the new endpoint"
echo "ok: a new private key or endpoint reconfigures the driver and the tunnel follows"

# A full tunnel: the physical default route (priority 0, as a DHCP client may leave it) must not
# win, the outside host answers through the tunnel, and the endpoint stays outside it.
in_place 8 "orchestrator: wg hotNetwork applied" "$key" allowedIps=0.0.0.0/0 \
  dnsServers=10.8.0.54 persistentKeepalive=5
ip -n "$nsc" route get 198.51.100.7 | grep -qF "dev corvel_client" ||
  fail "outside address not tunnelled: $(ip -n "$nsc" route get 198.51.100.7)"
ip -n "$nsc" route get 172.30.0.1 | grep -qF "via 10.98.0.1 dev wvc$$" ||
  fail "endpoint routed into the full tunnel: $(ip -n "$nsc" route get 172.30.0.1)"
ip -n "$nsc" route get 10.98.0.1 | grep -qF "dev wvc$$" || fail "the local subnet left the veth"
read -r before_rx _ <<<"$(ip netns exec "$nsp" wg show "$wgp" transfer | awk '{print $2, $3}')"
ping_peer 198.51.100.7 "beyond the server through the full tunnel"
read -r after_rx _ <<<"$(ip netns exec "$nsp" wg show "$wgp" transfer | awk '{print $2, $3}')"
((after_rx - before_rx >= 3 * 84)) || fail "the peer received $((after_rx - before_rx)) bytes"
echo "ok: a full tunnel carries traffic for an outside address, its endpoint stays outside"

# A wedged data plane: getStats still answers within the client's wait, and the tunnel stays.
wg_pid=$(data_planes)
[[ -n "$wg_pid" ]] || fail "no wireguard-go while connected"
kill -STOP "$wg_pid"
for ((i = 0; i < 200; i++)); do
  [[ $(awk '{print $3}' "/proc/$wg_pid/stat") == T ]] && break
  sleep 0.01
done
stats 3 >/dev/null
kill -CONT "$wg_pid"
connected=$(grep -cF "state=connected generation=8 needsRestart=0" "$work/out")
send get-state
wait_for_count "$work/out" "state=connected generation=8 needsRestart=0" $((connected + 1)) 10
echo "ok: a stopped wireguard-go does not hold getStats past the client's wait"
(($(grep -cF "wgengine: adapter created" "$work/svc") == 1)) || fail "more than one adapter"

send stop --reason user
send wait stopped 20000
wait_for_line "$work/out" "stateChanged state=stopped" 20
# The session prints held events at its wait: the updates left "connected" at no point.
expect_eq "state changes of the whole session" "$(grep -F stateChanged "$work/out")" \
"stateChanged state=connecting generation=1
stateChanged state=connected generation=1
stateChanged state=stopping generation=8
stateChanged state=stopped generation=8"
exec 7>&-
wait "$session_pid" || true
session_pid=
wait_service 0 "the service ends after a user stop"
expect_eq "the client namespace's links are as before" \
  "$(ip -n "$nsc" -o link show | awk -F': ' '{print $2}')" "$links_before"
expect_eq "the client namespace's routes are as before" "$(ip -n "$nsc" route show table all)" \
  "$routes_before"
expect_eq "no process left in the client namespace" "$(ip netns pids "$nsc")" ""

# A service that is killed takes its wireguard-go, and with it the interface, along.
: >"$work/out"
ip netns exec "$nsc" unshare --mount --propagation private sh -c \
  'mount -t tmpfs tarvo-run /run && exec timeout 300 "$0" --console' "$svc" \
  >"$work/svc" 2>&1 </dev/null &
svc_pid=$!
wait_for_line "$work/svc" "running in console mode" 20
for ((i = 0; i < 200; i++)); do
  nsenter --target "$svc_pid" --mount test -S /run/tarvo-tunnel-svc.sock && break
  sleep 0.05
done
nsenter --target "$svc_pid" --mount "$ctl" session <"$work/in" >"$work/out" 2>&1 &
session_pid=$!
exec 7>"$work/in"
send set-logging on
apply 1 "$key" allowedIps=10.8.0.0/24
send wait connected 30000
wait_for_line "$work/out" "stateChanged state=connected generation=1" 30

# A wireguard-go that ends takes the adapter down with it: a configuration that arrives before
# or after the service's own check has noticed starts the tunnel afresh instead of trying to
# update a dead driver in place (the check itself: wireguard_faults_test.sh).
wg_pid=$(data_planes)
kill -KILL "$wg_pid"
# Dead (a zombie until the service reaps it) before the next configuration arrives.
for ((i = 0; i < 200; i++)); do
  [[ $(awk '{print $3}' "/proc/$wg_pid/stat" 2>/dev/null) =~ ^(Z|)$ ]] && break
  sleep 0.01
done
apply 2 "$key" allowedIps=10.8.0.0/24 persistentKeepalive=7
wait_for_count "$work/svc" "orchestrator: wg cold start" 2 20
send wait connected 30000
wait_for_line "$work/out" "stateChanged state=connected generation=2" 30
! grep -qF "orchestrator: wg hotDriver" "$work/svc" || fail "an in-place update of a dead driver"
ping_peer 10.8.0.1 "after the restart"
echo "ok: an ended wireguard-go is noticed at the next configuration and the tunnel restarts"

[[ -n "$(data_planes)" ]] || fail "no wireguard-go while connected"
kill -KILL "$(pgrep -P "$svc_pid")"
for ((i = 0; i < 100; i++)); do
  [[ -z "$(data_planes)" ]] && break
  sleep 0.05
done
[[ -z "$(data_planes)" ]] || fail "wireguard-go outlived the service"
! ip -n "$nsc" link show corvel_client >/dev/null 2>&1 || fail "the interface outlived the service"
echo "ok: a killed service leaves no wireguard-go and no interface"
