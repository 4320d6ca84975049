#!/usr/bin/env bash
# The console service's capability drop, read from the running process: every thread holds
# cap_net_admin alone in its effective, permitted and bounding sets, nothing inheritable or
# ambient, and no-new-privileges, so neither the service nor anything it starts can regain
# what was dropped. The service runs in a network namespace made here, with only loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc"
((EUID == 0)) || fail "needs root"
work=$(mktemp -d)
ns=tarvo-hd-$$
svc_pid=
ip netns add "$ns"
ip -n "$ns" link set lo up
cleanup() {
  [[ -n "${svc_pid:-}" ]] && kill "$svc_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

net_admin=$(printf '%016x' $((1 << 12)))

# The shell starting the service holds more than the service may keep, or the test proves nothing.
[[ $(awk '/^CapBnd:/ {print $2}' /proc/self/status) != "$net_admin" ]] ||
  fail "this shell holds cap_net_admin alone already"

start_service timeout 60 ip netns exec "$ns" "$svc"
pid=
for p in $(pgrep -P "$svc_pid"); do
  [[ $(readlink "/proc/$p/exe") == "$svc" ]] && pid=$p
done
[[ -n "$pid" ]] || fail "no service process under $svc_pid"

# All threads: capabilities belong to each thread, and one left out keeps them all.
threads=0
for task in /proc/"$pid"/task/*; do
  expect_eq "thread ${task##*/}: capability sets and no-new-privileges" \
    "$(awk '/^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):/ {print $1, $2}' "$task/status")" \
"CapInh: 0000000000000000
CapPrm: $net_admin
CapEff: $net_admin
CapBnd: $net_admin
CapAmb: 0000000000000000
NoNewPrivs: 1"
  threads=$((threads + 1))
done
((threads > 1)) || fail "expected the service's worker threads, found $threads thread(s)"

# The service still stops through its console signal path.
kill -INT "$svc_pid"
wait_service 0 "Ctrl+C still ends the hardened service"
