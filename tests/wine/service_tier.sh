#!/usr/bin/env bash
# The service program under Wine's service manager: install, run, stop and uninstall for real.
# Expects WINEPREFIX (with a persistent server) and WINE from run_tier.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc.exe"
probe="$build/platform/service_probe.exe"

run() { "$WINE" "$@" 2>/dev/null | tr -d '\r'; }
# The last line a command printed and its exit code.
last_line_rc() {
  local out rc
  set +e
  out=$(run "$@"); rc=${PIPESTATUS[0]}
  set -e
  echo "$(tail -n 1 <<<"$out") rc=$rc"
}

# Wine cannot set the service SID type (err=124): the warning is printed and install succeeds.
expect_eq "install" "$(last_line_rc "$svc" --install)" "installed corvel_tunnel rc=0"
expect_eq "install again" "$(last_line_rc "$svc" --install)" "service already exists rc=0"

run "$probe" corvel_tunnel start
expect_eq "running with stop and shutdown accepted" \
  "$(run "$probe" corvel_tunnel wait 4 20000)" "state=4 controls=5 exit=0 waithint=0"
run "$probe" corvel_tunnel stop
expect_eq "stopped by the stop control" \
  "$(run "$probe" corvel_tunnel wait 1 20000)" "state=1 controls=5 exit=0 waithint=0"

run "$probe" corvel_tunnel start
run "$probe" corvel_tunnel wait 4 20000 >/dev/null
set +e
out=$(run "$svc" --uninstall); rc=$?
set -e
expect_eq "uninstall stops the running service first" "$out rc=$rc" "uninstalled corvel_tunnel rc=0"
expect_eq "the service is gone" "$(last_line_rc "$probe" corvel_tunnel query)" \
  "OpenService err=1060 rc=1"
expect_eq "uninstall again" "$(last_line_rc "$svc" --uninstall)" "service not installed rc=0"
