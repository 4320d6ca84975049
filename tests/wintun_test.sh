#!/usr/bin/env bash
# WintunAdapter and the Wintun stand-in on real TUN devices, inside a network namespace made
# here: first the stand-in's exports on their own, then the adapter loading the stand-in by the
# name the service uses. Packets the system routes into the adapter reach the packet callback,
# packets sent into the adapter reach a socket, an echo request sent in is answered back out,
# and closing the adapter removes its interface.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
driver=$build/tests/wintun_driver
exports_test=$build/tests/wintun_standin_test

ns=tarvo-wt-$$
work=$(mktemp -d)
cleanup() {
  if [[ -n "${driver_pid:-}" ]]; then
    kill "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
in_ns() { ip -n "$ns" "$@"; }

timeout 120 ip netns exec "$ns" "$exports_test" >"$work/exports" 2>&1 ||
  fail "stand-in exports: $(cat "$work/exports")"
echo "ok: stand-in exports"
expect_eq "the exports' adapters are gone" "$(in_ns -o link show | grep -c tarvo-wx || true)" "0"

coproc DRIVER { exec timeout 120 ip netns exec "$ns" "$driver" 2>&1; }
driver_pid=$DRIVER_PID

# call COMMAND...: sends one command and collects its lines up to "end ok"; "end fail" fails.
# call_failing COMMAND...: the same, expecting "end fail".
send_command() {
  echo "$*" >&"${DRIVER[1]}"
  reply=""
  local line
  while IFS= read -r -t 20 line <&"${DRIVER[0]}"; do
    reply+="$line"$'\n'
    if [[ $line == "end ok" || $line == "end fail" ]]; then
      return 0
    fi
  done
  fail "no answer to '$*': $reply"
}
call() {
  send_command "$@"
  [[ $reply == *$'end ok\n' ]] || fail "'$*' failed: $reply"
}
call_failing() {
  send_command "$@"
  [[ $reply == *$'end fail\n' ]] || fail "'$*' did not fail: $reply"
}
expect_reply() {
  expect_eq "$1" "$(grep -v '^end ' <<<"$reply")" "$2"
}

call_failing load /nonexistent/wintun.dll
expect_reply "a library that is not there" "log: wintun: LoadLibraryEx failed err=126"
call_failing open tarvo-wt0
expect_reply "open before load" "log: wintun: Open before Load"
call load -
expect_reply "the stand-in loads by the service's name, silently" ""

call open tarvo-wt0
index=$(in_ns -o link show dev tarvo-wt0 | cut -d: -f1)
expect_reply "adapter up, its LUID the interface index" \
  "log: wintun: adapter up driverVersion=0xe luid=$index"
call ifentry
expect_reply "the IP stack knows the adapter by its LUID" "result: alias=tarvo-wt0 index=$index"
in_ns link show dev tarvo-wt0 | grep -q '<POINTOPOINT,MULTICAST,NOARP,UP,LOWER_UP>' ||
  fail "adapter link not up: $(in_ns link show dev tarvo-wt0)"
call_failing open tarvo-wt9
expect_reply "open while open" "log: wintun: already open"

in_ns addr add 10.99.0.1/24 dev tarvo-wt0

# The system routes 10.99.0.0/24 into the adapter: the callback sees what is sent there.
call udp-out 10.99.0.1 4000 10.99.0.2 5000 hello
call wait-packet 'udp 10.99.0.1:4000 > 10.99.0.2:5000 data=hello'
echo "ok: a datagram routed into the adapter reaches the callback"

# Into the adapter: the system delivers it to a socket, and answers an echo request back out.
call udp-in 10.99.0.2 10.99.0.1 5001 from-the-tunnel
expect_reply "a packet sent into the adapter reaches a socket" \
  "result: sent=1 received=from-the-tunnel from 10.99.0.2:9"
call echo-in 10.99.0.2 10.99.0.1 77
call wait-packet 'icmp type=0 10.99.0.1 > 10.99.0.2 id=77'
echo "ok: an echo request sent in is answered through the adapter"

# Close removes the interface; the library stays loaded, so the same object opens again.
call close
expect_eq "no interface after close" "$(in_ns -o link show | grep -c tarvo-wt0 || true)" "0"
call close
call_failing luid
expect_reply "no LUID while closed" "result: 0"
call open tarvo-wt0
grep -q "^log: wintun: adapter up driverVersion=0xe luid=[0-9]*$" <<<"$reply" ||
  fail "reopen: $reply"
in_ns addr add 10.99.0.1/24 dev tarvo-wt0
call udp-out 10.99.0.1 4000 10.99.0.2 5000 again
call wait-packet 'udp 10.99.0.1:4000 > 10.99.0.2:5000 data=again'
echo "ok: open after close"

call quit
wait "$driver_pid"
driver_pid=
expect_eq "nothing left in the namespace" "$(in_ns -o link show | grep -vc ': lo:' || true)" "0"
