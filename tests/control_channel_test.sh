#!/usr/bin/env bash
# The control channel end to end on Linux: the console service and tarvoctl over the real
# root-only socket, through the dispatcher and the orchestrator (with engines that are not
# built yet, so every tunnel start fails the way a missing driver does).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc"
ctl="$build/tools/tarvoctl/tarvoctl"
work=$(mktemp -d)
cleanup() {
  [[ -n "${watch_pid:-}" ]] && kill "$watch_pid" 2>/dev/null || true
  [[ -n "${svc_pid:-}" ]] && kill "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# capture COMMAND...: stdout, stderr and exit code in one text.
capture() {
  local rc
  set +e
  "$@" >"$work/o" 2>"$work/e" <"${stdin:-/dev/null}"; rc=$?
  set -e
  printf '%s|%s|rc=%s' "$(cat "$work/o")" "$(cat "$work/e")" "$rc"
}

start_service() {
  timeout 60 "$svc" --console >"$work/svc" 2>&1 &
  svc_pid=$!
  wait_for_line "$work/svc" "running in console mode" 10
}

# wait_service RC: the console service ends by itself with that exit code.
wait_service() {
  local rc
  set +e
  wait "$svc_pid"; rc=$?
  set -e
  svc_pid=
  expect_eq "$2" "rc=$rc" "rc=$1"
}

# 1. One session: requests, responses and the events between them, in order.
start_service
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
expect_eq "a session's responses and events" "$(stdin="$work/session" capture "$ctl" session)" \
"response ok=1
response ok=1 state=idle generation=0 needsRestart=0
response ok=1 accepted=1
stateChanged state=connecting generation=5
stateChanged state=failed generation=5 error=tunnelStartFailed
response ok=1 state=failed generation=5 needsRestart=0 lastError=tunnelStartFailed
response ok=1 rxBytes=0 txBytes=0
response ok=0 error=keyUnavailable
response ok=0 error=staleGeneration
response ok=1
stateChanged state=stopping generation=5
stateChanged state=stopped generation=5
response ok=0 error=notImplemented|keyUnavailable
staleGeneration
notImplemented|rc=1"
# The client left: the orchestrator stops with clientGone and the service ends.
wait_service 0 "closing the client's connection ends the service"
grep -qxF "[tarvo-tunnel-svc] orchestrator: stopped reason=token=<hidden>" "$work/svc" ||
  fail "the stop reason was not redacted: $(cat "$work/svc")"
echo "ok: log lines are redacted"
for line in "state -> connecting gen=5" "ssh engine: not available in this build" \
  "orchestrator: stopped reason=clientGone" \
  "orchestrator: idle after user stop, shutting down service" "runtime stopped"; do
  grep -qF "[tarvo-tunnel-svc] $line" "$work/svc" || fail "no log line '$line'"
done
echo "ok: the service logged its way down"

# 2. A stop with reason user ends the service while the client is still connected. (Whether
# the last events reach the client depends on how fast the server is stopped.)
start_service
"$ctl" session <<<"stop --reason user" >"$work/o" 2>&1 &
client_pid=$!
wait_service 0 "a user stop ends the service"
wait "$client_pid" || fail "the client failed: $(cat "$work/o")"
grep -qF "[tarvo-tunnel-svc] orchestrator: stopped reason=user" "$work/svc" &&
  fail "logging was never switched on, yet lines appeared"
echo "ok: the session's stop request was answered"

# 3. One client at a time, root only; a watcher holds the connection.
start_service
"$ctl" watch >"$work/watch" 2>&1 &
watch_pid=$!
for _ in $(seq 100); do
  out=$(capture "$ctl" --timeout 2000 get-state)
  [[ "$out" == *"err=231"* ]] && break
  sleep 0.05
done
start=$SECONDS
expect_eq "a second client is refused at once" "$(capture "$ctl" --timeout 2000 get-state)" \
  "|tarvoctl: cannot connect: busy: another client is connected (err=231)|rc=3"
((SECONDS - start < 2)) || fail "the refusal took $((SECONDS - start)) s"
expect_eq "a non-root client is refused" \
  "$(capture setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" get-state)" \
  "|tarvoctl: cannot connect: Permission denied (err=5)|rc=3"
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_service 0 "the watcher leaving ends the service"

# 4. A signal while the server waits for a client cancels the pending accept.
start_service
kill -TERM "$svc_pid"
wait_service 0 "the service stops cleanly without a client"
[[ ! -e /run/tarvo-tunnel-svc.sock ]] || fail "the socket file was left behind"
echo "ok: socket removed"
