#!/usr/bin/env bash
# The control channel end to end on Linux: the console service and tarvoctl over the real
# root-only socket.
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

# capture NAME COMMAND...: stdout, stderr and exit code in one text.
capture() {
  local rc
  set +e
  "$@" >"$work/o" 2>"$work/e"; rc=$?
  set -e
  printf '%s|%s|rc=%s' "$(cat "$work/o")" "$(cat "$work/e")" "$rc"
}

TARVO_TEST_LOG_LINE="probe" timeout 60 "$svc" --console >"$work/svc" 2>&1 &
svc_pid=$!
wait_for_line "$work/svc" "running in console mode" 10

expect_eq "a request gets its response" "$(capture "$ctl" get-state)" \
  "response
  ok=0
  error=notImplemented|notImplemented|rc=1"
expect_eq "json output" "$(capture "$ctl" --json raw resolveViaPhysical a=b)" \
  '{"type":"response","fields":[["ok","0"],["error","notImplemented"]]}|notImplemented|rc=1'

"$ctl" watch >"$work/watch" 2>&1 &
watch_pid=$!
wait_for_count "$work/svc" "ipc: client connected" 3 10
start=$SECONDS
expect_eq "a second client is refused at once" "$(capture "$ctl" --timeout 2000 get-state)" \
  "|tarvoctl: cannot connect: busy: another client is connected (err=231)|rc=3"
((SECONDS - start < 2)) || fail "the refusal took $((SECONDS - start)) s"
kill "$watch_pid"
wait "$watch_pid" 2>/dev/null || true
watch_pid=
wait_for_count "$work/svc" "ipc: client disconnected" 3 10

expect_eq "a non-root client is refused" \
  "$(capture setpriv --reuid=65534 --regid=65534 --clear-groups "$ctl" get-state)" \
  "|tarvoctl: cannot connect: Permission denied (err=5)|rc=3"

# Stop while the server waits for the next client: the pending accept is cancelled.
kill -TERM "$svc_pid"
set +e
wait "$svc_pid"; rc=$?
set -e
svc_pid=
expect_eq "the service stops cleanly" "rc=$rc $(tail -n 1 "$work/svc")" \
  "rc=0 [tarvo-tunnel-svc] runtime stopped"
[[ ! -e /run/tarvo-tunnel-svc.sock ]] || fail "the socket file was left behind"
echo "ok: socket removed"
