#!/usr/bin/env bash
# A full tunnel lets nothing out beside it. The client namespace made here has a dual-stack
# "physical" network (a veth to an outside namespace with IPv4 and IPv6 addresses and default
# routes), and the service brings up a WireGuard tunnel with allowedIps 0.0.0.0/0. Then an outside
# IPv6 address, an outside IPv4 address reached by a more specific route put in by hand, and an
# outside DNS resolver must get nothing through, while the tunnel, its endpoint and the manager
# address (through its bypass route) work and getState says leak protection is on. After a stop,
# and after a kill -9 and a restart, everything outside answers again and no table of ours is
# left. An SSH tunnel whose routes cover as much is held to the same, also when its endpoint is
# a host name (from the client namespace's own hosts file): the address it resolved to when the
# tunnel came up is let through and kept for reconnects, though the name then points elsewhere.
#
# Each service gets a mount namespace with /run bound to a folder of the test's, and a state
# folder of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc=$build/service/runtime/tarvo-tunnel-svc
ctl=$build/tools/tarvoctl/tarvoctl
probe=$here/tunnel_probe.py
"$here/peer/build.sh" "$build"
peer=$build/tests/peer/tarvo-ssh-peer
[[ -x /usr/bin/wireguard-go && -x /usr/bin/wg ]] || fail "wireguard-go and wg are needed"
command -v nft >/dev/null || fail "nft is needed to look at the ruleset"

nsp=tarvo-lp-$$
nsc=tarvo-lc-$$
wgp=wgl$$
work=$(mktemp -d)
state=$work/state
peer_pid=
wgpeer_pid=
echo_pid=
svc_pid=
svc_main=
ctl_pid=
hosts_dir=/etc/netns/$nsc  # `ip netns exec` binds its hosts file over /etc/hosts
cleanup() {
  local rc=$?
  if ((rc != 0)) && [[ -f "$work/svc" ]]; then
    echo "--- service output" >&2
    tail -n 40 "$work/svc" >&2
  fi
  exec 7>&- 2>/dev/null || true
  for pid in $ctl_pid $svc_pid $peer_pid $wgpeer_pid $echo_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  rm -rf "$hosts_dir"
  if [[ -n "${KEEP_LOGS:-}" ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM

endpoint=172.30.0.1  # the WireGuard peer, kept outside by a bypass route
server=10.97.0.1     # the SSH peer, likewise
manager=10.97.0.9    # a manager address the tunnel's routes capture
resolver=10.99.0.1   # the physical network's DNS resolver
outside4=203.0.113.80
outside6=2001:db8:1::80
ip netns add "$nsp"
ip netns add "$nsc"
for ns in "$nsp" "$nsc"; do
  ip -n "$ns" link set lo up
  # New devices (the tunnel adapters) without IPv6; the physical link gets it below.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1
done
ip link add lp$$ netns "$nsp" type veth peer name ua netns "$nsc"
ip netns exec "$nsp" sysctl -qw net.ipv6.conf.lp$$.disable_ipv6=0 net.ipv6.conf.lp$$.accept_dad=0
ip netns exec "$nsc" sysctl -qw net.ipv6.conf.ua.disable_ipv6=0 net.ipv6.conf.ua.accept_dad=0
ip -n "$nsp" addr add 10.99.0.1/24 dev lp$$
ip -n "$nsc" addr add 10.99.0.2/24 dev ua
ip -n "$nsp" addr add fd99::1/64 dev lp$$
ip -n "$nsc" addr add fd99::2/64 dev ua
ip -n "$nsp" link set lp$$ up
ip -n "$nsc" link set ua up
for a in $endpoint $server $manager $outside4; do ip -n "$nsp" addr add $a/32 dev lo; done
ip -n "$nsp" addr add $outside6/128 dev lo
ip -n "$nsc" route add default via 10.99.0.1 dev ua
ip -n "$nsc" -6 route add default via fd99::1 dev ua
# The hand-made route: more specific than any tunnel route, straight to the physical network.
ip -n "$nsc" route add $outside4/32 via 10.99.0.1 dev ua
mkdir -p "$work/run"

# UDP echo on the outside: the resolver's port 53, the other outside addresses, the manager.
cat >"$work/echo.py" <<'EOF'
import select, socket, sys
socks = []
for spec in sys.argv[1:]:
    host, port = spec.rsplit(":", 1)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    socks.append(s)
print("ready", flush=True)
while True:
    for s in select.select(socks, [], [])[0]:
        data, peer = s.recvfrom(2048)
        s.sendto(data, peer)
EOF
timeout 600 ip netns exec "$nsp" python3 "$work/echo.py" "$resolver:53" "$outside4:7" \
  "$outside6:7" "$manager:7" >"$work/echo.log" 2>&1 7>&- &
echo_pid=$!
wait_for_line "$work/echo.log" ready 30
# ask ADDRESS PORT: "answered" or "silent" within a second, from the client namespace.
ask() {
  ip netns exec "$nsc" python3 - "$1" "$2" <<'EOF'
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.0)
try:
    s.sendto(b"leak?", (host, port))
    print("answered" if s.recvfrom(64)[0] == b"leak?" else "garbled")
except OSError:
    print("silent")
EOF
}
outside() {
  echo "ipv6 $(ask $outside6 7), ipv4 off-route $(ask $outside4 7), dns $(ask $resolver 53)"
}
all_answer="ipv6 answered, ipv4 off-route answered, dns answered"
expect_eq "before any tunnel everything outside answers" "$(outside)" "$all_answer"

# The WireGuard peer: 10.8.0.1 behind its interface, listening on the endpoint.
wireguard_peer "$nsp" "$wgp"

# leak_state: getState asked now; its leakProtection field, or "none" without one.
leak_state() {
  local before
  before=$(grep -c "response ok=1 state=" "$work/ctl" || true)
  send get-state
  wait_for_count "$work/ctl" "response ok=1 state=" $((before + 1)) 10
  grep "response ok=1 state=" "$work/ctl" | tail -1 | grep -o "leakProtection=[01]" || echo none
}
log_line() { grep -F -- "[tarvo-tunnel-svc] $1" "$work/svc" || true; }
our_table() { ip netns exec "$nsc" nft list tables | grep -c "corvel_leak_guard" || true; }
tunnel_echo() { ip netns exec "$nsc" python3 "$probe" echo "$1" 3 | sed -n 1p; }
apply_wg() { # apply_wg GENERATION
  send apply-wireguard --generation "$1" --private-key-file "$work/client.key" \
    "peerPublicKey=$(cat "$work/wgpeer.pub") endpointIp=$endpoint endpointPort=51820" \
    "clientAddress=10.8.0.2/32 serviceVirtualIp=10.8.0.1 mtu=1380 dnsServers=10.8.0.53" \
    "managerIps=$manager allowedIps=0.0.0.0/0 persistentKeepalive=5"
}
# during_full_tunnel WHAT: the checks while a full tunnel is up.
during_full_tunnel() {
  expect_eq "$1: nothing outside answers" "$(outside)" \
    "ipv6 silent, ipv4 off-route silent, dns silent"
  expect_eq "$1: the manager address answers over its bypass route" "$(ask $manager 7)" answered
  expect_eq "$1: getState says leak protection is on" "$(leak_state)" "leakProtection=1"
  expect_eq "$1: one table of ours" "$(our_table)" 1
}
after_tunnel() {
  expect_eq "$1: everything outside answers again" "$(outside)" "$all_answer"
  expect_eq "$1: no table of ours is left" "$(our_table)" 0
}

echo "--- WireGuard full tunnel"
start_state_service
apply_wg 1
await_state connected 1 30
expect_eq "the tunnel carries packets" "$(tunnel_echo 10.8.0.1)" "echo sent=3 received=3"
during_full_tunnel "WireGuard"
[[ -n $(log_line "netcfg: leak protection on: blocking rules in place") ]] ||
  fail "no line saying the blocking rules are in place"
[[ -n $(log_line "wgengine: warning: AllowedIPs covers 4294967296 addresses") ]] ||
  fail "the full-proxy warning is gone"
stop_state_service 1
[[ -n $(log_line "netcfg: leak protection off: blocking rules removed") ]] ||
  fail "no line saying the blocking rules are removed"
after_tunnel "after a stop"

echo "--- killed during a WireGuard full tunnel, then started again"
start_state_service
apply_wg 1
await_state connected 1 30
during_full_tunnel "second run"
kill_state_service
expect_eq "the killed run left its table (nothing to recover otherwise)" "$(our_table)" 1
expect_eq "until the next start the network stays closed, not open" "$(outside)" \
  "ipv6 silent, ipv4 off-route silent, dns silent"
start_state_service
[[ -n $(log_line "recovery: removed the leak-protection rules left by a previous run") ]] ||
  fail "the restart did not say it removed the table"
after_tunnel "after kill -9 and a restart"
expect_eq "getState says leak protection is off" "$(leak_state)" none
stop_state_service 0

echo "--- SSH tunnel whose routes cover half of IPv4 and more"
ssh_peer "$nsp" "$server"
host_key=$(cut -d' ' -f1,2 "$work/hostkey.pub")
apply_ssh() { # apply_ssh ENDPOINT PROXYCIDRS [MORE]: as generation 1, the service's key authorised
  send get-public-key
  wait_for_line "$work/ctl" "publicKey=" 10
  sed -n 's/.*publicKey=//p' "$work/ctl" | head -1 >"$work/authorized"
  send "apply-ssh --generation 1 provider=ssh endpoint=$1 hostKey=\"$host_key\"" \
    "clientVirtualIp=10.77.0.2 proxyCidrs=$2 ${3:-}"
}
start_state_service
apply_ssh $server:2222 0.0.0.0/1,128.0.0.0/1 managerIps=$manager
await_state connected 1 30
expect_eq "the SSH tunnel carries packets" "$(tunnel_echo 10.77.0.1)" "echo sent=3 received=3"
during_full_tunnel "SSH"
stop_state_service 1
after_tunnel "after the SSH tunnel's stop"

echo "--- SSH full tunnel to an endpoint given by name"
name=ssh-peer-$$.test
mkdir -p "$hosts_dir"
printf '127.0.0.1 localhost\n%s %s\n' "$server" "$name" >"$hosts_dir/hosts"
start_state_service
apply_ssh "$name:2222" 0.0.0.0/1,128.0.0.0/1 managerIps=$manager
await connected 1 "stateChanged state=connected generation=1" 30
expect_eq "by name: the SSH tunnel carries packets" "$(tunnel_echo 10.77.0.1)" \
  "echo sent=3 received=3"
during_full_tunnel "SSH by name"
# The log hides the name and the address; the table shows the address.
resolved="ssh engine: endpoint=<hidden> resolved to <ip>, kept while the tunnel lasts"
[[ -n $(log_line "$resolved") ]] || fail "no line saying the name was resolved and pinned"
expect_eq "by name: the endpoint's address is let through" \
  "$(ip netns exec "$nsc" nft list table inet corvel_leak_guard | grep -c "ip daddr $server tcp dport 2222 accept")" 1
# The name now points where nothing answers; the peer restarts, and the session's reconnect
# must still go to the address the tunnel came up with.
printf '127.0.0.1 localhost\n%s %s\n' 10.97.0.77 "$name" >"$hosts_dir/hosts"
kill "$peer_pid"
wait "$peer_pid" 2>/dev/null || true
ssh_peer "$nsp" "$server"
await connected 2 "stateChanged state=connected generation=1" 40
expect_eq "by name: the reconnected tunnel carries packets" "$(tunnel_echo 10.77.0.1)" \
  "echo sent=3 received=3"
expect_eq "by name: the name was looked up once" "$(log_line "$resolved" | wc -l)" 1
during_full_tunnel "SSH by name, reconnected"
stop_state_service 1
after_tunnel "after the named SSH tunnel's stop"

echo "--- SSH full tunnel to a name that does not resolve"
# Nothing answers on the namespace's own loopback resolver, so the lookup fails at once.
printf 'nameserver 127.0.0.1\noptions attempts:1 timeout:1\n' >"$hosts_dir/resolv.conf"
start_state_service
apply_ssh "nowhere-$$.test:2222" 0.0.0.0/1,128.0.0.0/1 managerIps=$manager
await failed 1 "stateChanged state=failed generation=1 error=SSH TCP connection failed: getaddrinfo" 30
expect_eq "unresolved: the start failed before the tunnel existed" \
  "$(log_line "ssh engine: endpoint=<hidden> not resolved (getaddrinfo" | grep -c "abort start")" 1
expect_eq "unresolved: no table of ours" "$(our_table)" 0
expect_eq "unresolved: everything outside answers" "$(outside)" "$all_answer"
expect_eq "unresolved: getState says leak protection is off" "$(leak_state)" none
stop_state_service 1
rm -rf "$hosts_dir"

echo "--- a tunnel that is not full changes nothing"
start_state_service
apply_ssh $server:2222 10.77.0.0/24
await_state connected 1 30
expect_eq "split tunnel: everything outside answers" "$(outside)" "$all_answer"
expect_eq "split tunnel: no table of ours" "$(our_table)" 0
expect_eq "split tunnel: getState says leak protection is off" "$(leak_state)" none
stop_state_service 1
