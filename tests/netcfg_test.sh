#!/usr/bin/env bash
# NetCfg on the real Linux IP stack, inside a network namespace made here: a TUN adapter gets
# its address, MTU, routes and DNS record; reapply replaces them; bypass routes leave over a veth
# "physical" interface and follow the default route to a second one, then a new gateway on it,
# then a new subnet; teardown leaves the namespace as it was. A second namespace plays the
# routers at the far ends of the veths.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
driver=$build/tests/netcfg_driver
holder=$build/platform/tun_holder

ns=tarvo-nc-$$
peer=tarvo-nc-peer-$$
work=$(mktemp -d)
cleanup() {
  for pid in "${driver_pid:-}" "${holder_pid:-}"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  ip -n "$ns" link del nc-tun 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

in_ns() { ip -n "$ns" "$@"; }

ip netns add "$ns"
ip netns add "$peer"
in_ns link set lo up
in_ns tuntap add dev nc-tun mode tun
# Held open as the adapter's owner holds it, so that it has carrier.
mkfifo "$work/hold"
exec 7<>"$work/hold"
ip netns exec "$ns" "$holder" nc-tun <&7 >"$work/holder" 2>&1 &
holder_pid=$!
wait_for_line "$work/holder" "attached nc-tun" 10
in_ns link set nc-tun up
in_ns link add nc-eth0 type veth peer name nc-peer0 netns "$peer"
in_ns link add nc-eth1 type veth peer name nc-peer1 netns "$peer"
in_ns addr add 192.168.50.2/24 dev nc-eth0
in_ns addr add 192.168.60.2/24 dev nc-eth1
ip -n "$peer" addr add 192.168.50.1/24 dev nc-peer0
ip -n "$peer" addr add 192.168.60.1/24 dev nc-peer1
for dev in nc-eth0 nc-eth1; do in_ns link set "$dev" up; done
for dev in nc-peer0 nc-peer1; do ip -n "$peer" link set "$dev" up; done
in_ns route add default via 192.168.50.1 dev nc-eth0 metric 100
for dev in nc-eth0 nc-eth1; do
  deadline=$((SECONDS + 10))
  until in_ns link show dev "$dev" | grep -q "state UP"; do
    ((SECONDS < deadline)) || fail "$dev did not come up"
    sleep 0.05
  done
done

ifindex() { in_ns -o link show dev "$1" | cut -d: -f1; }
tun=$(ifindex nc-tun)
eth0=$(ifindex nc-eth0)
eth1=$(ifindex nc-eth1)

routes_except_default() { in_ns -4 route show table main | grep -v '^default' || true; }
before_routes=$(routes_except_default)
before_addresses=$(in_ns -4 -o addr show)

# Left behind elsewhere: the client address on an interface that is down, and one of the
# tunnel's routes. Apply takes the address over and adopts the route; teardown removes both.
in_ns link add nc-old type veth peer name nc-peer-old netns "$peer"
in_ns addr add 10.77.0.2/24 dev nc-old
in_ns route add 10.0.0.0/8 dev nc-tun
old=$(ifindex nc-old)

coproc DRIVER { exec timeout 120 ip netns exec "$ns" "$driver" 2>&1; }
# Bash unsets DRIVER_PID once the coprocess has ended; keep it for the final wait.
driver_pid=$DRIVER_PID

# call COMMAND...: sends one command and collects its lines up to "end ok" (else fails). No
# command here meets a system error, so any " err=" line is a failure too: a delete that meets
# an already missing row must map to "not found" and stay silent.
call() {
  echo "$*" >&"${DRIVER[1]}"
  reply=""
  local line
  while IFS= read -r -t 20 line <&"${DRIVER[0]}"; do
    reply+="$line"$'\n'
    if [[ $line == "end ok" ]]; then
      if grep -q ' err=' <<<"$reply"; then fail "'$*' logged an error: $reply"; fi
      return 0
    fi
    if [[ $line == "end fail" ]]; then fail "'$*' failed: $reply"; fi
  done
  fail "no answer to '$*': $reply"
}
# expect_line NAME LINE: the last reply holds exactly this line.
expect_line() {
  grep -qxF -- "$2" <<<"$reply" || fail "$1: no line '$2' in: $reply"
  echo "ok: $1"
}
tun_destinations() { in_ns -4 route show dev nc-tun | awk '{print $1}' | sort | tr '\n' ' '; }

call apply "$tun" address=10.77.0.2 prefix=32 service=10.77.0.1 \
  routes=10.0.0.0/8,172.16.0.0/12 dns=10.77.0.53,10.20.0.53 mtu=1400
expect_line "apply" "log: netcfg: applied ip=10.77.0.2 routes=5 dns=2 mtu=1400"
expect_line "dns recorded and logged" "log: netcfg: dns servers of ifIndex=$tun (nc-tun) = 10.77.0.53,10.20.0.53 (recorded only; Linux has no per-interface resolver setting)"
expect_line "nrpt rule" "log: netcfg: nrpt catch-all -> 10.77.0.53;10.20.0.53"
expect_line "stale copy removed" \
  "log: netcfg: removed stale address from a disconnected interface, ifIndex=$old"
expect_eq "nothing left on the old interface" "$(in_ns -4 -o addr show dev nc-old)" ""
expect_eq "address on the tun" "$(in_ns -4 -o addr show dev nc-tun | awk '{print $4}')" "10.77.0.2/32"
expect_eq "mtu" "$(in_ns link show dev nc-tun | grep -o 'mtu [0-9]*')" "mtu 1400"
expect_eq "ipv6 mtu" "$(ip netns exec "$ns" cat /proc/sys/net/ipv6/conf/nc-tun/mtu)" "1280"
expect_eq "routes on the tun, each DNS server with its own /32" "$(tun_destinations)" \
  "10.0.0.0/8 10.20.0.53 10.77.0.1 10.77.0.53 172.16.0.0/12 "
call dns "$tun"
expect_line "dns record" "result: 10.77.0.53,10.20.0.53"

call reapply "$tun" address=10.78.0.2 prefix=32 service=10.78.0.1 routes=172.16.0.0/12 \
  dns=10.78.0.53 mtu=1380
grep -q "^log: netcfg: reapply ok, route gap [0-9]*ms$" <<<"$reply" || fail "no reapply line: $reply"
expect_eq "reapplied address" "$(in_ns -4 -o addr show dev nc-tun | awk '{print $4}')" "10.78.0.2/32"
expect_eq "reapplied mtu" "$(in_ns link show dev nc-tun | grep -o 'mtu [0-9]*')" "mtu 1380"
expect_eq "reapplied routes" "$(tun_destinations)" "10.78.0.1 10.78.0.53 172.16.0.0/12 "
call dns "$tun"
expect_line "reapplied dns record" "result: 10.78.0.53"

call bypass "$tun" 203.0.113.7
expect_line "physical interface" "log: netcfg: physical interface ifIndex=$eth0 metric=100"
expect_line "bypass added" "log: netcfg: bypass route added for 203.0.113.7 ifIndex=$eth0"
expect_eq "bypass over eth0 via its gateway" "$(in_ns -4 route show 203.0.113.7)" \
  "203.0.113.7 via 192.168.50.1 dev nc-eth0 proto static "
call bypass "$tun" 192.168.50.9
expect_eq "on-link bypass without a next hop" "$(in_ns -4 route show 192.168.50.9)" \
  "192.168.50.9 dev nc-eth0 proto static scope link "

call check "$tun" 172.20.0.1,203.0.113.7
expect_line "captured target warned" "log: netcfg: warning: 172.20.0.1 is routed INTO the tunnel (prefix /12) — self-loop for the endpoint, control-plane deadlock for the manager"
expect_eq "only the captured target warned" "$(grep -c '^log: netcfg: warning' <<<"$reply")" "1"

# The default route moves to the second veth; both kinds of change are notified.
call watch
in_ns route del default
in_ns route add default via 192.168.60.1 dev nc-eth1 metric 100
in_ns link set nc-eth1 mtu 1400
call changes
expect_line "route and interface notifications" "result: route=seen interface=seen"
call automtu "$tun"
expect_line "auto mtu over the new path" "result: 1320"

call refresh "$tun" 203.0.113.7
expect_line "bypass moved" "log: netcfg: bypass route added for 203.0.113.7 ifIndex=$eth1"
expect_eq "exactly one bypass, over eth1" "$(in_ns -4 route show 203.0.113.7)" \
  "203.0.113.7 via 192.168.60.1 dev nc-eth1 proto static "

# The gateway changes on the same interface: the bypass follows it and the old one goes.
ip -n "$peer" addr add 192.168.60.254/24 dev nc-peer1
in_ns route replace default via 192.168.60.254 dev nc-eth1 metric 100
call refresh "$tun" 203.0.113.7
expect_line "bypass re-added on the same interface" \
  "log: netcfg: bypass route added for 203.0.113.7 ifIndex=$eth1"
expect_eq "exactly one bypass, via the new gateway" "$(in_ns -4 route show 203.0.113.7)" \
  "203.0.113.7 via 192.168.60.254 dev nc-eth1 proto static "

# The interface moves to another subnet; the kernel drops the routes through the old gateway.
ip -n "$peer" addr add 192.168.70.1/24 dev nc-peer1
in_ns addr del 192.168.60.2/24 dev nc-eth1
in_ns addr add 192.168.70.2/24 dev nc-eth1
in_ns route add default via 192.168.70.1 dev nc-eth1 metric 100
call refresh "$tun" 203.0.113.7
expect_eq "exactly one bypass, in the new subnet" "$(in_ns -4 route show 203.0.113.7)" \
  "203.0.113.7 via 192.168.70.1 dev nc-eth1 proto static "
call refresh "$tun" 203.0.113.7
expect_eq "a second refresh changes nothing" "$(in_ns -4 route show 203.0.113.7)" \
  "203.0.113.7 via 192.168.70.1 dev nc-eth1 proto static "
moved() { sed 's/192\.168\.60\./192.168.70./g' <<<"$1" | sort; }

# A row someone else has already removed: teardown meets "not found" and stays silent.
in_ns route del 172.16.0.0/12 dev nc-tun
call teardown
expect_eq "routes as found" "$(routes_except_default | sort)" "$(moved "$before_routes")"
expect_eq "addresses as found" "$(in_ns -4 -o addr show | sort)" "$(moved "$before_addresses")"
call dns "$tun"
expect_line "dns record cleared" "result: "
call quit
wait "$driver_pid"
driver_pid=
