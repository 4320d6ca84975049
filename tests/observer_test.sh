#!/usr/bin/env bash
# The read-only observer endpoint on Linux: the console service, the application's client (a
# tarvoctl session) and several observers at once over the real sockets. The service runs in a
# network namespace made here, with nothing but loopback, so its tunnels fail at once and each
# apply gives two state changes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc"
ctl="$build/tools/tarvoctl/tarvoctl"
socket=/run/tarvo-tunnel-svc.sock
status_socket=/run/tarvo-tunnel-svc-status.sock
work=$(mktemp -d)
ns=tarvo-ob-$$
ip netns add "$ns"
ip -n "$ns" link set lo up
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}" ${svc_pid:-}; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# watcher NAME: a `tarvoctl watch` in the background, its output in $work/NAME. It must not
# hold the client's input open.
watcher() {
  "$ctl" watch >"$work/$1" 2>&1 7>&- &
  pids+=($!)
  eval "${1}_pid=$!"
}

for help in --help -h help; do
  got=$(capture "$ctl" "$help")
  [[ "$got" == "usage: tarvoctl [OPTIONS] COMMAND [ARGUMENTS]"*"||rc=0" ]] ||
    fail "tarvoctl $help: $got"
done
expect_eq "one command's usage" "$(capture "$ctl" status --help)" "usage: tarvoctl [OPTIONS] status
the tunnel at a glance: state, generation, provider,
endpoint, how long connected, bytes received and sent, the
last failure and its reason||rc=0"
echo "ok: tarvoctl --help, -h and help print the usage and exit 0"

start_service timeout 120 ip netns exec "$ns" "$svc"
deadline=$((SECONDS + 10))
until [[ -S "$socket" && -S "$status_socket" ]]; do
  ((SECONDS < deadline)) || fail "no sockets at $socket and $status_socket"
  sleep 0.02
done
[[ $(stat -c %a "$status_socket") == 600 ]] || fail "the observer socket is not 0600"
echo "ok: the observer socket is root-only"

# The application's client, connected for the whole test.
mkfifo "$work/in"
"$ctl" session <"$work/in" >"$work/client" 2>&1 &
client_pid=$!
pids+=($client_pid)
exec 7>"$work/in"
echo "set-logging on" >&7
wait_for_line "$work/client" "response ok=1" 10

# Two observers that follow everything, one that leaves half-way, and one that asks to watch
# and then never reads.
watcher first
watcher second
watcher leaving
python3 - "$status_socket" 7>&- <<'PY' &
import socket, struct, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(struct.pack("<I", 5) + b"watch")
time.sleep(600)
PY
stalled_pid=$!
pids+=($stalled_pid)
wait_for_count "$work/svc" "observer: client watching" 4 10

printf '%s\n' "apply-ssh --generation 5 endpoint=203.0.113.7:22 clientVirtualIp=10.77.0.2" \
  "wait failed 20000" >&7
wait_for_count "$work/client" "stateChanged state=failed" 1 30
wait_for_line "$work/leaving" "stateChanged state=failed" 10
kill "$leaving_pid"
wait_for_count "$work/svc" "observer: client disconnected" 1 10
echo get-state >&7
wait_for_line "$work/client" "response ok=1 state=failed generation=5" 10
echo "ok: an observer leaving leaves the service and its client alone"

status_ro() { "$ctl" --address "$status_socket" raw "$@"; }
expect_eq "a stop on the observer endpoint is read-only" \
  "$(capture status_ro stop reason=user)" "response
  ok=0
  error=readOnly|readOnly|rc=1"
expect_eq "an apply on the observer endpoint is read-only" \
  "$(capture status_ro applyConfig generation=9 provider=ssh endpoint=198.51.100.1:22)" "response
  ok=0
  error=readOnly|readOnly|rc=1"
# The session retries in the background, so the state may be "reconnecting" by now, and the
# engine's failure may have asked for a restart.
got=$(capture "$ctl" status | grep -v '^  needs restart: yes$')
[[ "$got" =~ ^"tunnel: "(failed|reconnecting)"
  generation: 5
  provider: ssh
  endpoint: 203.0.113.7:22
  transfer: 0 B received, 0 B sent
  last failure: "[0-9]+s" ago: SSH TCP connection failed: ipv4 connect() failed err=101||rc=0"$ ]] ||
  fail "tarvoctl status: $got"
echo "ok: tarvoctl status sums the state up"

# Up to eight observers: with five more there are eight, and a ninth is told so at once.
for name in w4 w5 w6 w7 w8; do
  watcher "$name"
done
wait_for_count "$work/svc" "observer: client watching" 9 20
start=$SECONDS
expect_eq "a ninth observer is refused" "$(capture "$ctl" watch)" "|tooManyObservers|rc=1"
expect_eq "so is a ninth status" "$(capture "$ctl" status)" "|tooManyObservers|rc=1"
((SECONDS - start < 3)) || fail "the refusals took $((SECONDS - start)) s"
grep -qF "observer: refused a client, 8 observers connected" "$work/svc" ||
  fail "no refusal logged"
kill "$w8_pid"
wait_for_count "$work/svc" "observer: client disconnected" 2 10
expect_eq "a place that came free is taken" "$(capture "$ctl" get-stats)" "response
  ok=1
  rxBytes=0
  txBytes=0||rc=0"

# The client's own stop; the stalled observer held nobody up.
printf '%s\n' "stop --reason ipc" "wait stopped 20000" "get-state" >&7
wait_for_line "$work/client" "response ok=1 state=stopped generation=5" 30
exec 7>&-
wait "$client_pid"
wait_service 0 "the client leaving ends the service"
for name in first second; do
  eval "wait \$${name}_pid" || fail "the $name observer's watch failed: $(cat "$work/$name")"
done
echo "ok: the watchers ended with the service"

# What the client saw, in order, is what each observer saw (they also see the clientGone
# stop that comes after the client has gone).
grep '^stateChanged' "$work/client" >"$work/client-events"
count=$(wc -l <"$work/client-events")
# Connecting and failed, then stopping and stopped; retries may add more in between.
((count >= 4)) || fail "the client saw $count state changes: $(cat "$work/client")"
for name in first second; do
  expect_eq "the $name observer saw what the client saw" \
    "$(head -n "$count" "$work/$name")" "$(cat "$work/client-events")"
done
grep -qF "orchestrator: stopped reason=clientGone" "$work/svc" ||
  fail "the service did not stop for its client leaving"
echo "ok: only the application's client leaving stopped the service"
