#!/usr/bin/env bash
# The console service and tarvoctl.exe over the real named pipe under Wine.
# Expects WINEPREFIX (with a persistent server) and WINE from run_tier.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc.exe"
ctl="$build/tools/tarvoctl/tarvoctl.exe"
work=$(mktemp -d)
watchers=()
cleanup() {
  for pid in "${watchers[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  [[ -n "${first_pid:-}" ]] && kill "$first_pid" 2>/dev/null || true
  [[ -n "${svc_pid:-}" ]] && kill -INT "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Requests, responses and events over the pipe; leaving ends the service (clientGone).
start_service "$WINE" "$svc"
printf '%s\n' "set-logging on" "get-state" \
  "apply-ssh --generation 5 endpoint=203.0.113.7:22" "wait failed" "get-state" >"$work/session"
expect_eq "a session over the pipe" "$(stdin="$work/session" capture "$WINE" "$ctl" session)" \
"response ok=1
response ok=1 state=idle generation=0 needsRestart=0
response ok=1 accepted=1
stateChanged state=connecting generation=5
stateChanged state=failed generation=5 error=tunnelStartFailed
response ok=1 state=failed generation=5 needsRestart=0 lastError=tunnelStartFailed||rc=0"
wait_service 0 "the client leaving ends the service"
grep -qF "orchestrator: stopped reason=clientGone" "$work/svc" ||
  fail "no clientGone stop: $(cat "$work/svc")"
echo "ok: stopped with clientGone"
# No wintun.dll beside the service: the adapter library's load failure, then a failed start.
grep -qF "wintun: LoadLibraryEx failed err=126" "$work/svc" ||
  fail "no load failure for wintun.dll: $(cat "$work/svc")"
echo "ok: a missing wintun.dll fails the start with the load error"

# A stop with reason user ends the service with the client still connected: the stop is
# answered and the events queued before the server stopped reach the client. A named pipe
# drops what its client has not read when the server disconnects, so this also proves the
# server waits for the client to read them. Repeated, since a lost answer was a race.
printf '%s\n' "stop --reason user" "wait stopped" >"$work/stop-session"
for ((run = 1; run <= 10; run++)); do
  start_service "$WINE" "$svc"
  result=$(stdin="$work/stop-session" capture "$WINE" "$ctl" session)
  [[ "$result" == "response ok=1
stateChanged state=stopping generation=0
stateChanged state=stopped generation=0||rc=0" ]] ||
    fail "run $run: the user stop's answer or events were lost: $result"
  wait_service 0 "run $run: a user stop ends the service" >/dev/null
done
echo "ok: 10 user stops answered over the pipe, with their events"

# A second client is refused as busy while one is connected (a session fed through a pipe).
start_service "$WINE" "$svc"
mkfifo "$work/in"
"$WINE" "$ctl" session <"$work/in" >"$work/first" 2>&1 &
first_pid=$!
exec 7>"$work/in"
echo get-state >&7
wait_for_line "$work/first" "response ok=1" 20
expect_eq "a second client is refused as busy" "$(capture "$WINE" "$ctl" --control get-state)" \
  "|tarvoctl: cannot connect: busy: another client is connected (err=231)|rc=3"
exec 7>&-
wait "$first_pid"
first_pid=
wait_service 0 "the first client leaving ends the service"

# Wine turns SIGINT into Ctrl+C; the stop cancels the pending connect.
start_service "$WINE" "$svc"
kill -INT "$svc_pid"
wait_service 0 "Ctrl+C stops the service waiting for a client"

# The observer endpoint beside the control channel, over real pipes: two watchers and the
# application's client at once; the watchers see every change the client sees, in order.
start_service "$WINE" "$svc"
mkfifo "$work/in2"
"$WINE" "$ctl" session <"$work/in2" >"$work/client" 2>&1 &
first_pid=$!
exec 8>"$work/in2"
echo "set-logging on" >&8
wait_for_line "$work/client" "response ok=1" 20
for name in w1 w2; do
  "$WINE" "$ctl" watch >"$work/$name" 2>&1 8>&- &
  watchers+=($!)
done
wait_for_count "$work/svc" "observer: client watching" 2 30
printf '%s\n' "apply-ssh --generation 5 endpoint=203.0.113.7:22" "wait failed" >&8
wait_for_line "$work/client" "stateChanged state=failed" 30
got=$(capture "$WINE" "$ctl" status)
[[ "$got" == "tunnel: failed
  generation: 5
  provider: ssh
  endpoint: 203.0.113.7:22
  transfer: 0 B received, 0 B sent
  last failure: "*" ago: tunnelStartFailed||rc=0" ]] || fail "tarvoctl status over the pipe: $got"
echo "ok: tarvoctl status over the observer pipe"
expect_eq "a stop on the observer pipe is read-only" \
  "$(capture "$WINE" "$ctl" --address '\\.\pipe\tarvo-tunnel-svc-status' raw stop reason=user)" \
  "response
  ok=0
  error=readOnly|readOnly|rc=1"
# Six more make eight; the ninth is told so at once.
for name in w3 w4 w5 w6 w7 w8; do
  "$WINE" "$ctl" watch >"$work/$name" 2>&1 8>&- &
  watchers+=($!)
done
wait_for_count "$work/svc" "observer: client watching" 8 60
expect_eq "a ninth observer is refused" "$(capture "$WINE" "$ctl" get-state)" "response
  ok=0
  error=tooManyObservers|tooManyObservers|rc=1"
kill "${watchers[7]}"
wait_for_count "$work/svc" "observer: client disconnected" 1 30
echo get-state >&8
wait_for_line "$work/client" "response ok=1 state=failed" 20
echo "ok: the client is still served after an observer left"
printf '%s\n' "stop --reason ipc" "wait stopped" >&8
wait_for_line "$work/client" "stateChanged state=stopped" 30
exec 8>&-
wait "$first_pid"
first_pid=
wait_service 0 "the client leaving ends the service"
grep '^stateChanged' "$work/client" | tr -d '\r' >"$work/client-events"
count=$(wc -l <"$work/client-events")
((count >= 4)) || fail "the client saw $count state changes: $(cat "$work/client")"
for name in w1 w2; do
  expect_eq "$name saw what the client saw" "$(head -n "$count" "$work/$name" | tr -d '\r')" \
    "$(cat "$work/client-events")"
done
for pid in "${watchers[@]}"; do
  wait "$pid" 2>/dev/null || true
done
