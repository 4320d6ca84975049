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
cleanup() {
  [[ -n "${watch_pid:-}" ]] && kill "$watch_pid" 2>/dev/null || true
  [[ -n "${svc_pid:-}" ]] && kill -INT "$svc_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

capture() {
  local rc
  set +e
  "$WINE" "$@" >"$work/o" 2>"$work/e" <"${stdin:-/dev/null}"; rc=$?
  set -e
  printf '%s|%s|rc=%s' "$(tr -d '\r' <"$work/o")" "$(tr -d '\r' <"$work/e")" "$rc"
}

start_service() {
  "$WINE" "$svc" --console >"$work/svc" 2>&1 </dev/null &
  svc_pid=$!
  wait_for_line "$work/svc" "running in console mode" 20
}

wait_service() {
  local rc
  set +e
  wait "$svc_pid"; rc=$?
  set -e
  svc_pid=
  expect_eq "$2" "rc=$rc" "rc=$1"
}

# Requests, responses and events over the pipe; leaving ends the service (clientGone).
start_service
printf '%s\n' "set-logging on" "get-state" \
  "apply-ssh --generation 5 endpoint=203.0.113.7:22" "wait failed" "get-state" >"$work/session"
expect_eq "a session over the pipe" "$(stdin="$work/session" capture "$ctl" session)" \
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

# A second client is refused as busy while one is connected.
start_service
"$WINE" "$ctl" watch >"$work/watch" 2>&1 </dev/null &
watch_pid=$!
for _ in $(seq 100); do
  [[ "$(capture "$ctl" get-state)" == *"err=231"* ]] && break
  sleep 0.1
done
expect_eq "a second client is refused as busy" "$(capture "$ctl" get-state)" \
  "|tarvoctl: cannot connect: busy: another client is connected (err=231)|rc=3"
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_service 0 "the watcher leaving ends the service"

# Wine turns SIGINT into Ctrl+C; the stop cancels the pending connect.
start_service
kill -INT "$svc_pid"
wait_service 0 "Ctrl+C stops the service waiting for a client"
