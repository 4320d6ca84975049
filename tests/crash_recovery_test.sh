#!/usr/bin/env bash
# Nothing of a killed run is left once the service starts again. In a client namespace made
# here, the console service brings up an SSH tunnel (endpoint and a manager address captured by
# its routes, so two bypass routes over the physical interface) and is killed with SIGKILL; the
# test then moves one of the bypass routes to another gateway by hand. The next start removes the
# other, leaves the moved one alone, logs a line for each, and its own tunnel works and stops
# clean, leaving an empty journal. The same for a WireGuard full tunnel (its endpoint kept
# outside by a bypass route); its adapter, its wireguard-go and its control socket go with the killed process, and
# the stale socket does not stop the next start. An administrator's own route identical to a
# bypass outlives a killed run. Last, journals that are cut off, garbage, hold an entry whose
# route was never made, or were written by another user do not stop a start, and the last is
# never replayed.
#
# Each service gets a mount namespace with /run bound to one folder of the test's, kept across
# its runs (so the second run meets what the first left there), and a state folder of its own.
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

nsp=tarvo-kp-$$
nsc=tarvo-kc-$$
wgp=wgk$$
work=$(mktemp -d)
state=$work/state
peer_pid=
wgpeer_pid=
svc_pid=
svc_main=
ctl_pid=
observer_pids=()
cleanup() {
  local rc=$?
  if ((rc != 0)) && [[ -f "$work/svc" ]]; then
    echo "--- service output" >&2
    tail -n 40 "$work/svc" >&2
  fi
  exec 7>&- 2>/dev/null || true
  for pid in "${observer_pids[@]}" $ctl_pid $svc_pid $peer_pid $wgpeer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  if [[ -n "${KEEP_LOGS:-}" ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM

server=10.97.0.1   # the SSH peer's address, on its loopback
manager=10.97.0.9  # a manager address the tunnel's routes capture
behind=10.60.0.1   # only through the SSH tunnel
endpoint=172.30.0.1
ip netns add "$nsp"
ip netns add "$nsc"
for ns in "$nsp" "$nsc"; do
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip link add kp$$ netns "$nsp" type veth peer name ua netns "$nsc"
ip -n "$nsp" addr add 10.99.0.1/24 dev kp$$
ip -n "$nsc" addr add 10.99.0.2/24 dev ua
ip -n "$nsp" link set kp$$ up
ip -n "$nsc" link set ua up
ip -n "$nsp" addr add $server/32 dev lo
ip -n "$nsp" addr add $manager/32 dev lo
ip -n "$nsp" addr add $behind/32 dev lo
ip -n "$nsp" addr add $endpoint/32 dev lo
ip -n "$nsc" route add default via 10.99.0.1 dev ua
mkdir -p "$work/run"
routes_before=$(ip -n "$nsc" route show table all)

# The SSH test peer, reading the authorised key at each attempt.
ssh_peer "$nsp" "$server"
host_key=$(cut -d' ' -f1,2 "$work/hostkey.pub")

# The WireGuard peer: 10.8.0.1 behind its interface, listening on the endpoint.
wireguard_peer "$nsp" "$wgp"

log_line() { grep -F -- "[tarvo-tunnel-svc] $1" "$work/svc" || true; }
journal() { cat "$state/changes.journal"; }
empty_journal=$'tarvo change journal 1\nend 0'
ifindex() { ip -n "$nsc" -o link show "$1" | cut -d: -f1; }
authorise() {
  send get-public-key
  wait_for_line "$work/ctl" "publicKey=" 10
  sed -n 's/.*publicKey=//p' "$work/ctl" | head -1 >"$work/authorized"
}
apply_ssh() {  # apply_ssh GENERATION [FIELDS...]
  local generation=$1
  shift
  send "apply-ssh --generation $generation provider=ssh endpoint=$server:2222" \
    "hostKey=\"$host_key\" clientVirtualIp=10.77.0.2 proxyCidrs=10.60.0.0/24,10.97.0.0/16 $*"
}

echo "--- SSH tunnel, killed with its bypass routes in place"
start_state_service
authorise
apply_ssh 1 managerIps=$manager
await_state connected 1 30
ua=$(ifindex ua)
[[ $(stat -c %a "$state") == 700 ]] || fail "state folder mode $(stat -c %a "$state")"
expect_eq "the journal holds both bypass routes" "$(journal)" "tarvo change journal 1
route luid=$ua ifIndex=$ua destination=$server/32 nextHop=10.99.0.1 metric=0
route luid=$ua ifIndex=$ua destination=$manager/32 nextHop=10.99.0.1 metric=0
end 2"
kill_state_service
ip -n "$nsc" route show $server/32 | grep -qF "via 10.99.0.1 dev ua" ||
  fail "the killed run left no bypass route to recover (nothing to test)"
! ip -n "$nsc" link show corvel_client >/dev/null 2>&1 || fail "the SSH adapter outlived the service"
echo "ok: the killed run left its bypass routes, and its adapter went with it"
# Someone moves the manager's route to another gateway after the kill.
ip -n "$nsc" route replace $manager/32 via 10.99.0.7 dev ua

start_state_service
# The log's redaction hides the addresses; the routes themselves show which is which.
expect_eq "the next start logs one line per route: the endpoint's removed, the moved one left" \
  "$(log_line "recovery: ")" \
  "[tarvo-tunnel-svc] recovery: removed route <ip> via <ip> ifIndex=$ua metric=0 left by a previous run
[tarvo-tunnel-svc] recovery: left route <ip> via <ip> ifIndex=$ua metric=0 of a previous run alone: changed since, now <ip> via <ip> ifIndex=$ua metric=0"
[[ -z $(ip -n "$nsc" route show $server/32) ]] || fail "the endpoint's old route is still there"
ip -n "$nsc" route show $manager/32 | grep -qF "via 10.99.0.7 dev ua" || fail "the moved route is gone"
expect_eq "the journal is empty after the replay" "$(journal)" "$empty_journal"
authorise
apply_ssh 1
await_state connected 1 30
result=$(ip netns exec "$nsc" python3 "$probe" echo $behind 3 | sed -n 1p)
expect_eq "the new run's tunnel carries packets" "$result" "echo sent=3 received=3"
stop_state_service 1
expect_eq "a clean stop leaves an empty journal" "$(journal)" "$empty_journal"
ip -n "$nsc" route del $manager/32
expect_eq "the client namespace's routes are as before" "$(ip -n "$nsc" route show table all)" \
  "$routes_before"

echo "--- WireGuard full tunnel, killed with its endpoint's bypass route in place"
apply_wg() {  # apply_wg GENERATION
  send apply-wireguard --generation "$1" --private-key-file "$work/client.key" \
    "peerPublicKey=$(cat "$work/wgpeer.pub") endpointIp=$endpoint endpointPort=51820" \
    "clientAddress=10.8.0.2/32 serviceVirtualIp=10.8.0.1 mtu=1380" \
    "allowedIps=0.0.0.0/0 persistentKeepalive=5"
}
start_state_service
apply_wg 1
await_state connected 1 30
wggo=$(pgrep -P "$svc_main" -x wireguard-go) || fail "no wireguard-go under the service"
[[ -S "$work/run/wireguard/corvel_client.sock" ]] || fail "no wireguard-go control socket"
expect_eq "the journal holds the endpoint's bypass route and the leak-protection table" \
  "$(journal)" "tarvo change journal 1
route luid=$ua ifIndex=$ua destination=$endpoint/32 nextHop=10.99.0.1 metric=0
firewall
end 2"
# Eight observers polling the counters while the driver does not answer (its wireguard-go
# stopped, so each exchange waits out its time limit) do not hold up the client's requests.
kill -STOP "$wggo"
for ((i = 0; i < 8; i++)); do
  while :; do
    "$ctl" --address "$work/run/tarvo-tunnel-svc-status.sock" get-stats >/dev/null 2>&1 || true
    sleep 0.2
  done 7>&- &
  observer_pids+=($!)
done
wait_for_count "$work/svc" "observer: client connected" 8 20
send get-state
wait_for_line "$work/ctl" "response ok=1 state=connected generation=1" 5
kill "${observer_pids[@]}"
wait "${observer_pids[@]}" 2>/dev/null || true
observer_pids=()
kill -CONT "$wggo"
echo "ok: polling observers did not hold up the client's get-state"
kill_state_service
for ((i = 0; i < 100; i++)); do
  [[ -d /proc/$wggo ]] || break
  sleep 0.05
done
[[ ! -d /proc/$wggo ]] || fail "wireguard-go $wggo outlived the service"
! ip -n "$nsc" link show corvel_client >/dev/null 2>&1 || fail "the WireGuard adapter outlived the service"
ip -n "$nsc" route show $endpoint/32 | grep -qF "via 10.99.0.1 dev ua" ||
  fail "the killed run left no bypass route to recover (nothing to test)"
stale_socket=no
[[ -S "$work/run/wireguard/corvel_client.sock" ]] && stale_socket=yes
echo "ok: wireguard-go and the adapter went with the service (stale control socket: $stale_socket)"

start_state_service
expect_eq "the next start removes the endpoint's route and the leak-protection table" \
  "$(log_line "recovery: ")" \
  "[tarvo-tunnel-svc] recovery: removed route <ip> via <ip> ifIndex=$ua metric=0 left by a previous run
[tarvo-tunnel-svc] recovery: removed the leak-protection rules left by a previous run"
[[ -z $(ip -n "$nsc" route show $endpoint/32) ]] || fail "the endpoint's old route is still there"
apply_wg 1
await_state connected 1 30
result=$(ip netns exec "$nsc" python3 "$probe" echo 10.8.0.1 3 | sed -n 1p)
expect_eq "the new run's tunnel carries packets" "$result" "echo sent=3 received=3"
stop_state_service 1
expect_eq "a clean stop leaves an empty journal" "$(journal)" "$empty_journal"
expect_eq "the client namespace's routes are as before" "$(ip -n "$nsc" route show table all)" \
  "$routes_before"

echo "--- an administrator's own route, identical to a bypass, outlives a killed run"
ip -n "$nsc" route add $manager/32 via 10.99.0.1 dev ua
start_state_service
authorise
apply_ssh 1 managerIps=$manager
await_state connected 1 30
expect_eq "the journal tells the route made from the one found in place" "$(journal)" \
  "tarvo change journal 1
route luid=$ua ifIndex=$ua destination=$server/32 nextHop=10.99.0.1 metric=0
route luid=$ua ifIndex=$ua destination=$manager/32 nextHop=10.99.0.1 metric=0 origin=found
end 2"
kill_state_service
start_state_service
expect_eq "the next start removes only what the killed run made" "$(log_line "recovery: ")" \
  "[tarvo-tunnel-svc] recovery: removed route <ip> via <ip> ifIndex=$ua metric=0 left by a previous run
[tarvo-tunnel-svc] recovery: left route <ip> via <ip> ifIndex=$ua metric=0 alone: it was in place before the previous run"
[[ -z $(ip -n "$nsc" route show $server/32) ]] || fail "the endpoint's old route is still there"
ip -n "$nsc" route show $manager/32 | grep -qF "via 10.99.0.1 dev ua" ||
  fail "the administrator's route is gone"
kill_state_service
ip -n "$nsc" route del $manager/32
expect_eq "the client namespace's routes are as before" "$(ip -n "$nsc" route show table all)" \
  "$routes_before"

echo "--- journals that cannot be read, or name a route that was never made"
whole="tarvo change journal 1
route luid=$ua ifIndex=$ua destination=203.0.113.5/32 nextHop=10.99.0.1 metric=0
end 1"
check_start() {  # check_start WHAT EXPECTED-LINE: a start with the journal in place
  start_state_service
  expect_eq "$1" "$(log_line "recovery: ")" "[tarvo-tunnel-svc] $2"
  expect_eq "$1: the journal starts empty" "$(journal)" "$empty_journal"
  kill_state_service
}
printf '%s' "${whole:0:60}" >"$state/changes.journal"
check_start "a cut-off journal is kept aside" \
  "recovery: journal $state/changes.journal cannot be read (cut off); kept aside as $state/changes.journal.unreadable; ignored"
expect_eq "the cut-off journal kept aside" "$(cat "$state/changes.journal.unreadable")" "${whole:0:60}"
head -c 300 /dev/urandom >"$state/changes.journal"
check_start "a garbage journal is kept aside" \
  "recovery: journal $state/changes.journal cannot be read (not a journal); kept aside as $state/changes.journal.unreadable; ignored"
printf '%s\n' "$whole" >"$state/changes.journal"
check_start "an entry whose route was never made" \
  "recovery: route <ip> via <ip> ifIndex=$ua metric=0 of a previous run already gone"
# Written by another user while anyone could write the folder: set aside, never replayed.
ip -n "$nsc" route add 203.0.113.5/32 via 10.99.0.1 dev ua
printf '%s\n' "$whole" >"$state/changes.journal"
chown nobody "$state/changes.journal"
chmod 0777 "$state"
check_start "a journal another user wrote is set aside" \
  "recovery: state file $state/changes.journal not the service's own (owner $(id -u nobody)); set aside as $state/changes.journal.untrusted"
ip -n "$nsc" route show 203.0.113.5/32 | grep -qF "via 10.99.0.1 dev ua" ||
  fail "the planted journal was replayed"
[[ $(stat -c %a "$state") == 700 ]] || fail "state folder mode $(stat -c %a "$state")"
ip -n "$nsc" route del 203.0.113.5/32
