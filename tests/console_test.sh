#!/usr/bin/env bash
# The service program on Linux: its roles, and a console run that ends cleanly on each stop
# signal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
svc=$build/service/runtime/tarvo-tunnel-svc
ctl=$build/tools/tarvoctl/tarvoctl
work=$(mktemp -d)
cleanup() {
  [[ -n "${pid:-}" ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

set +e
out=$("$svc" 2>&1); rc=$?
set -e
expect_eq "no argument tries the dispatcher" "$out rc=$rc" \
  "not started by SCM; use --console for foreground mode rc=1"

for role in --install --uninstall; do
  set +e
  out=$("$svc" "$role" 2>&1); rc=$?
  set -e
  expect_eq "$role is a Windows feature" "$out rc=$rc" \
    "service installation is a Windows feature; use --console to run in the foreground rc=1"
done

for sig in INT TERM HUP; do
  # A file of its own: the last run's banner must not pass for this run's, or the signal would
  # reach a service that has not yet taken over its signals.
  timeout 20 "$svc" --console >"$work/out.$sig" 2>&1 &
  pid=$!
  wait_for_line "$work/out.$sig" "running in console mode" 10
  kill -s "$sig" "$pid"
  set +e
  wait "$pid"; rc=$?
  set -e
  # Logging is off until a client switches it on: only the banner.
  expect_eq "console run stopped by SIG$sig" "$(cat "$work/out.$sig") rc=$rc" \
    "running in console mode, Ctrl+C to stop rc=0"
done

# A reader that goes away early (`--console | head -1`) must not end the service: the lines
# logged after it left are lost, the run and its teardown are not.
mkfifo "$work/out.fifo"
timeout 20 "$svc" --console >"$work/out.fifo" 2>"$work/err" &
pid=$!
expect_eq "the banner reaches the first reader" "$(head -n 1 "$work/out.fifo")" \
  "running in console mode, Ctrl+C to stop"
# Switching logging on logs, and the client leaving stops the tunnel and ends the service, all
# onto the closed pipe.
printf '%s\n' "set-logging on" "get-state" | "$ctl" session >"$work/ctl" 2>&1 ||
  fail "tarvoctl session: $(cat "$work/ctl")"
set +e
wait "$pid"; rc=$?
set -e
pid=
expect_eq "a closed standard output does not end the service" "rc=$rc $(cat "$work/err")" "rc=0 "
[[ ! -e /run/tarvo-tunnel-svc.sock ]] || fail "the control socket outlived the service"
echo "ok: the control socket is gone after the run"
