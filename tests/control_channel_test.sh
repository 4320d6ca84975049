#!/usr/bin/env bash
# The control channel end to end on Linux: the console service and tarvoctl over the real
# root-only socket, through the dispatcher and the orchestrator. The service runs in a network
# namespace made here, with nothing but loopback, so a tunnel it starts cannot reach its server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc"
ctl="$build/tools/tarvoctl/tarvoctl"
socket=/run/tarvo-tunnel-svc.sock
work=$(mktemp -d)
ns=tarvo-cc-$$
ip netns add "$ns"
ip -n "$ns" link set lo up
cleanup() {
  [[ -n "${first_pid:-}" ]] && kill "$first_pid" 2>/dev/null || true
  [[ -n "${second_pid:-}" ]] && kill "$second_pid" 2>/dev/null || true
  [[ -n "${svc_pid:-}" ]] && kill "$svc_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The banner comes once the server listens: every client below connects right on it.

# 1. One session: requests, responses and the events between them, in order.
start_service timeout 60 ip netns exec "$ns" "$svc"
cat >"$work/session" <<'CMDS'
set-logging on
get-state
apply-ssh --generation 5 endpoint=203.0.113.7:22 clientVirtualIp=10.77.0.2
wait failed
get-state
get-stats
get-public-key
apply-ssh --generation 4
stop --reason token=abc
wait stopped
raw resolveViaPhysical
CMDS
expect_eq "a session's responses and events" \
  "$(stdin="$work/session" capture "$ctl" session | sed 's|publicKey=ssh-ed25519 [A-Za-z0-9+/]*$|publicKey=ssh-ed25519 KEY|')" \
"response ok=1
response ok=1 state=idle generation=0 needsRestart=0
response ok=1 accepted=1
stateChanged state=connecting generation=5
stateChanged state=failed generation=5 error=SSH TCP connection failed: ipv4 connect() failed err=101
response ok=1 state=failed generation=5 needsRestart=1 lastError=SSH TCP connection failed: ipv4 connect() failed err=101
response ok=1 rxBytes=0 txBytes=0
response ok=1 publicKey=ssh-ed25519 KEY
response ok=0 error=staleGeneration
response ok=1
stateChanged state=stopping generation=5
stateChanged state=stopped generation=5
response ok=0 error=notImplemented|staleGeneration
notImplemented|rc=1"
# The client left: the orchestrator stops with clientGone and the service ends.
wait_service 0 "closing the client's connection ends the service"
grep -qxF "[tarvo-tunnel-svc] orchestrator: stopped reason=token=<hidden>" "$work/svc" ||
  fail "the stop reason was not redacted: $(cat "$work/svc")"
echo "ok: log lines are redacted"
for line in "state -> connecting gen=5" \
  "ssh engine: core failed error=SSH TCP connection failed: ipv4 connect() failed err=101" \
  "orchestrator: stopped reason=clientGone" \
  "orchestrator: idle after user stop, shutting down service" "runtime stopped"; do
  grep -qF "[tarvo-tunnel-svc] $line" "$work/svc" || fail "no log line '$line'"
done
echo "ok: the service logged its way down"

# 2. A stop with reason user ends the service while the client is still connected. The stop
# is answered, and the events queued before the server stopped reach the client; repeated,
# since a lost answer was a race.
printf '%s\n' "stop --reason user" "wait stopped" >"$work/stop-session"
for ((run = 1; run <= 30; run++)); do
  start_service timeout 60 ip netns exec "$ns" "$svc"
  result=$(stdin="$work/stop-session" capture "$ctl" session)
  [[ "$result" == "response ok=1
stateChanged state=stopping generation=0
stateChanged state=stopped generation=0||rc=0" ]] ||
    fail "run $run: the user stop's answer or events were lost: $result"
  wait_service 0 "run $run: a user stop ends the service" >/dev/null
done
echo "ok: 30 user stops answered, with their events"

# 3. One client at a time, root only. The first client is a session fed through a pipe, so it
# stays connected until the pipe is closed.
start_service timeout 60 ip netns exec "$ns" "$svc"
mkfifo "$work/in"
"$ctl" session <"$work/in" >"$work/first" 2>&1 &
first_pid=$!
exec 7>"$work/in"
echo get-state >&7
wait_for_line "$work/first" "response ok=1" 10
start=$SECONDS
expect_eq "a second client is refused at once" "$(capture "$ctl" --control --timeout 2000 get-state)" \
  "|tarvoctl: cannot connect: busy: another client is connected (err=231)|rc=3"
((SECONDS - start < 2)) || fail "the refusal took $((SECONDS - start)) s"
expect_eq "a non-root client is refused" \
  "$(capture setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" --control get-state)" \
  "|tarvoctl: cannot connect: Permission denied (err=5)|rc=3"
exec 7>&-
wait "$first_pid"
wait_service 0 "the first client leaving ends the service"

# 4. A signal while the server waits for a client cancels the pending accept.
start_service timeout 60 ip netns exec "$ns" "$svc"
kill -TERM "$svc_pid"
wait_service 0 "the service stops cleanly without a client"
[[ ! -e "$socket" && ! -e "$socket.lock" ]] || fail "the socket or its lock was left behind"
echo "ok: socket removed"

# 5. A second copy of the service does not take the socket from the first one; it takes the
# address over once the first has ended, and the first leaves the second's socket alone.
start_service timeout 60 ip netns exec "$ns" "$svc"
first_socket=$(stat -c %i "$socket")
"$svc" --console >"$work/second" 2>&1 </dev/null &
second_pid=$!
sleep 1  # time enough for its server to have tried
[[ $(stat -c %i "$socket") == "$first_socket" ]] || fail "the second copy replaced the socket"
# It cannot listen yet, so it has not said it runs.
expect_eq "the second copy's banner waits for its channel" "$(cat "$work/second")" ""
expect_eq "the first copy still serves" "$(capture "$ctl" --control get-state)" \
  "response
  ok=1
  state=idle
  generation=0
  needsRestart=0||rc=0"
wait_service 0 "the first copy ends after its client left"
wait_for_line "$work/second" "running in console mode" 20
expect_eq "the second copy serves once the first has gone" "$(capture "$ctl" --control get-state)" \
  "response
  ok=1
  state=idle
  generation=0
  needsRestart=0||rc=0"
svc_pid=$second_pid
second_pid=
wait_service 0 "the second copy ends after its client left"

# 6. Client text cannot forge a log line: a line break in a field reaches the log escaped,
# inside its own line.
start_service timeout 60 ip netns exec "$ns" "$svc"
cat >"$work/forge" <<'CMDS'
set-logging on
apply-ssh --generation 1 endpoint=127.0.0.1:22 clientVirtualIp=$'10.77.0.2\n[tarvo-tunnel-svc] orchestrator: FORGED'
wait failed 20000
CMDS
"$ctl" session <"$work/forge" >"$work/forge.out" 2>&1 || fail "tarvoctl session: $(cat "$work/forge.out")"
wait_service 0 "the service ends after the forging client left"
grep -qxF '[tarvo-tunnel-svc] netcfg: bad client ip <ip>\x{0a}[tarvo-tunnel-svc] orchestrator: FORGED' \
  "$work/svc" || fail "no escaped line: $(cat "$work/svc")"
! grep -q '^\[tarvo-tunnel-svc\] orchestrator: FORGED' "$work/svc" || fail "a forged line: $(cat "$work/svc")"
echo "ok: a forged clientVirtualIp stays inside its own escaped line"

# 7. A bad number in a session is a usage error, not a crash.
start_service timeout 60 ip netns exec "$ns" "$svc"
printf '%s\n' "wait connected abc" >"$work/bad-wait"
expect_eq "a session's wait with a time that is no number" \
  "$(stdin="$work/bad-wait" capture "$ctl" session)" \
  "|tarvoctl: wait connected abc: usage: wait STATE [MS], MS from 1 to 3600000|rc=2"
wait_service 0 "the service ends after that client left"

# 8. A service that was killed leaves its sockets behind with nobody listening: tarvoctl says it
# is not running, on both endpoints, rather than busy.
start_service timeout 60 ip netns exec "$ns" "$svc"
kill -KILL "$(pgrep -P "$svc_pid")"
wait_service 137 "the service was killed"
[[ -S "$socket" ]] || fail "the killed service left no socket to find"
for endpoint in --control ""; do
  expect_eq "after a crash, tarvoctl $endpoint get-state" "$(capture "$ctl" $endpoint get-state)" \
    "|tarvoctl: cannot connect: the service is not running (err=2)|rc=3"
done
# The next service takes both addresses over and removes them when it ends.
start_service timeout 60 ip netns exec "$ns" "$svc"
expect_eq "the next service answers" "$(capture "$ctl" --control get-state)" \
  "response
  ok=1
  state=idle
  generation=0
  needsRestart=0||rc=0"
wait_service 0 "the next service ends after its client left"
[[ ! -e "$socket" && ! -e "$socket.lock" ]] || fail "the socket or its lock was left behind"
echo "ok: the killed service's socket was taken over and removed"
