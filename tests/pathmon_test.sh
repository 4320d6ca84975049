#!/usr/bin/env bash
# The physical path monitor on the real Linux IP stack, inside a network namespace made here:
# two veth "uplinks" and a third veth standing in for the tunnel adapter, their far ends in a
# second namespace. Moving the default route from one uplink to the other gives exactly one
# report; deleting it gives the path-lost line; the tunnel's own default route is ignored once
# the tunnel is excluded, and comes back into view when the exclusion is cleared.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
driver=$build/tests/pathmon_driver

ns=tarvo-pm-$$
peer=tarvo-pm-peer-$$
work=$(mktemp -d)
out=$work/out
cleanup() {
  if [[ -n "${driver_pid:-}" ]]; then
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

in_ns() { ip -n "$ns" "$@"; }

ip netns add "$ns"
ip netns add "$peer"
in_ns link set lo up
in_ns link add pm-eth0 type veth peer name pm-peer0 netns "$peer"
in_ns link add pm-eth1 type veth peer name pm-peer1 netns "$peer"
in_ns link add pm-tun type veth peer name pm-peer-tun netns "$peer"
in_ns addr add 192.168.50.2/24 dev pm-eth0
in_ns addr add 192.168.60.2/24 dev pm-eth1
in_ns addr add 10.77.0.2/32 dev pm-tun
for dev in pm-eth0 pm-eth1 pm-tun; do in_ns link set "$dev" up; done
for dev in pm-peer0 pm-peer1 pm-peer-tun; do ip -n "$peer" link set "$dev" up; done
# The monitor skips interfaces without carrier.
for dev in pm-eth0 pm-eth1 pm-tun; do
  deadline=$((SECONDS + 10))
  until in_ns link show dev "$dev" | grep -q "LOWER_UP"; do
    ((SECONDS < deadline)) || fail "$dev has no carrier"
    sleep 0.05
  done
done
in_ns route add default via 192.168.50.1 dev pm-eth0 metric 100

ifindex() { in_ns -o link show dev "$1" | cut -d: -f1; }
eth0=$(ifindex pm-eth0)
eth1=$(ifindex pm-eth1)
tun=$(ifindex pm-tun)
path0="if=$eth0 gw=192.168.50.1 mtu=1500"
path1="if=$eth1 gw=192.168.60.1 mtu=1500"

coproc DRIVER { exec timeout 120 ip netns exec "$ns" "$driver" >"$out" 2>&1; }
# Bash unsets DRIVER_PID once the coprocess has ended; keep it for the final wait.
driver_pid=$DRIVER_PID
send() { echo "$*" >&"${DRIVER[1]}"; }

wait_for_line "$out" "log: pathmon: baseline resync $path0" 10
echo "ok: baseline over the first uplink"

# The second uplink's route comes first at a worse metric, so the path moves in one step
# whatever the timing of the two changes.
in_ns route add default via 192.168.60.1 dev pm-eth1 metric 200
in_ns route del default via 192.168.50.1 dev pm-eth0
wait_for_line "$out" "log: pathmon: path changed old=$path0 new=$path1" 10
wait_for_line "$out" "report: $path1 luid=$eth1 seq=1" 1
echo "ok: default route moved"

send exclude "$tun"
wait_for_line "$out" "done exclude" 10
wait_for_line "$out" "log: pathmon: baseline resync $path1" 1
# The tunnel's route is the cheapest; only the uplink's MTU change may be reported.
in_ns route add default dev pm-tun metric 10
in_ns link set pm-eth1 mtu 1400
wait_for_line "$out" "log: pathmon: path changed old=$path1 new=if=$eth1 gw=192.168.60.1 mtu=1400" 10
echo "ok: tunnel route ignored, mtu change reported"

in_ns route del default via 192.168.60.1 dev pm-eth1
wait_for_line "$out" "log: pathmon: path lost, defer restart" 10
echo "ok: path lost with only the tunnel's route left"
in_ns route add default via 192.168.50.1 dev pm-eth0 metric 100
wait_for_line "$out" "log: pathmon: path changed old=(none) new=$path0" 10
echo "ok: path back"

send clear
wait_for_line "$out" "done clear" 10
expect_eq "the tunnel's route wins once no longer excluded" \
  "$(grep -F "log: pathmon: baseline resync" "$out" | tail -n 1)" \
  "log: pathmon: baseline resync if=$tun gw=0.0.0.0 mtu=1500"

send quit
wait "$driver_pid"
driver_pid=
wait_for_line "$out" "log: pathmon: stopped" 1

expect_eq "exactly these reports" "$(grep '^report: ' "$out")" \
  "report: $path1 luid=$eth1 seq=1
report: if=$eth1 gw=192.168.60.1 mtu=1400 luid=$eth1 seq=2
report: $path0 luid=$eth0 seq=2"
expect_eq "one path-lost line" "$(grep -c 'path lost' "$out")" "1"
expect_eq "no failure from the change notifications" "$(grep -c 'failed' "$out" || true)" "0"
