#!/usr/bin/env bash
# The service program on Linux: its roles, and a console run that ends cleanly on each stop
# signal with redacted log lines.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
svc=$(realpath "$1")/service/runtime/tarvo-tunnel-svc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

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
  TARVO_TEST_LOG_LINE="probe token=abc endpoint=1.2.3.4:51820 via 10.0.0.1/24" \
    timeout 20 "$svc" --console >"$work/out" 2>&1 &
  pid=$!
  wait_for_line "$work/out" "running in console mode" 10
  kill -s "$sig" "$pid"
  set +e
  wait "$pid"; rc=$?
  set -e
  expect_eq "console run stopped by SIG$sig" "$(cat "$work/out") rc=$rc" \
"[tarvo-tunnel-svc] probe token=<hidden> endpoint=<hidden> via <ip>
[tarvo-tunnel-svc] runtime started
running in console mode, Ctrl+C to stop
[tarvo-tunnel-svc] runtime stopped rc=0"
done

# Without the seam logging stays off: only the banner.
timeout 20 "$svc" --console >"$work/out" 2>&1 &
pid=$!
wait_for_line "$work/out" "running in console mode" 10
kill -INT "$pid"
wait "$pid"
expect_eq "logging is off until switched on" "$(cat "$work/out")" \
  "running in console mode, Ctrl+C to stop"
