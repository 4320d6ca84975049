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
  "$WINE" "$@" >"$work/o" 2>"$work/e" </dev/null; rc=$?
  set -e
  printf '%s|%s|rc=%s' "$(tr -d '\r' <"$work/o")" "$(tr -d '\r' <"$work/e")" "$rc"
}

TARVO_TEST_LOG_LINE="probe password=hunter2" "$WINE" "$svc" --console >"$work/svc" 2>&1 </dev/null &
svc_pid=$!
wait_for_line "$work/svc" "running in console mode" 20

expect_eq "a request gets its response over the pipe" "$(capture "$ctl" get-state)" \
  "response
  ok=0
  error=notImplemented|notImplemented|rc=1"

"$WINE" "$ctl" watch >"$work/watch" 2>&1 </dev/null &
watch_pid=$!
wait_for_count "$work/svc" "ipc: client connected" 2 20
expect_eq "a second client is refused as busy" "$(capture "$ctl" get-state)" \
  "|tarvoctl: cannot connect: busy: another client is connected (err=231)|rc=3"
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_for_count "$work/svc" "ipc: client disconnected" 2 20

# Wine turns SIGINT into Ctrl+C; the stop cancels the pending connect of the next instance.
kill -INT "$svc_pid"
set +e
wait "$svc_pid"; rc=$?
set -e
svc_pid=
expect_eq "Ctrl+C stops the console service" "rc=$rc $(tr -d '\r' <"$work/svc")" \
  "rc=0 [tarvo-tunnel-svc] probe password=<hidden>
[tarvo-tunnel-svc] runtime started
running in console mode, Ctrl+C to stop
[tarvo-tunnel-svc] ipc: client connected
[tarvo-tunnel-svc] ipc: client disconnected
[tarvo-tunnel-svc] ipc: client connected
[tarvo-tunnel-svc] ipc: client disconnected
[tarvo-tunnel-svc] runtime stopped"
