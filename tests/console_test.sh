#!/usr/bin/env bash
# The service program on Linux: its roles, and a console run that ends cleanly on each stop
# signal.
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
  timeout 20 "$svc" --console >"$work/out" 2>&1 &
  pid=$!
  wait_for_line "$work/out" "running in console mode" 10
  kill -s "$sig" "$pid"
  set +e
  wait "$pid"; rc=$?
  set -e
  # Logging is off until a client switches it on: only the banner.
  expect_eq "console run stopped by SIG$sig" "$(cat "$work/out") rc=$rc" \
    "running in console mode, Ctrl+C to stop rc=0"
done
