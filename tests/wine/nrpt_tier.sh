#!/usr/bin/env bash
# The NRPT rule in Wine's registry: written by NetCfg with the exact value types and bytes as a
# volatile key, removed by teardown, and a rule left by an earlier run removed when the service
# starts and when it is uninstalled.
# Expects WINEPREFIX (with a persistent server) and WINE from run_tier.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc.exe"
nrpt="$build/service/netcfg/nrpt_probe.exe"
reg="$build/platform/registry_probe.exe"
key='SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig\CorvelTunnelDns'
work=$(mktemp -d)
cleanup() {
  for pid in "${hold_pid:-}" "${svc_pid:-}"; do
    [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

run() { "$WINE" "$@" 2>/dev/null </dev/null | tr -d '\r'; }
last_line_rc() {
  local out rc
  set +e
  out=$(run "$@"); rc=${PIPESTATUS[0]}
  set -e
  echo "$(tail -n 1 <<<"$out") rc=$rc"
}
# The bytes of TEXT as REG_SZ stores them: UTF-16LE with the terminator.
utf16_hex() {
  local text=$1 out="" i hex
  for ((i = 0; i < ${#text}; i++)); do
    printf -v hex '%02x' "'${text:i:1}"
    out+="$hex 00 "
  done
  echo "${out}00 00"
}
no_key="RegOpenKeyEx err=2 rc=1"

expect_eq "no rule to begin with" "$(last_line_rc "$reg" query "$key")" "$no_key"

# Installed, inspected while the object holds it, then torn down.
mkfifo "$work/in"
exec 7<>"$work/in"
"$WINE" "$nrpt" hold 10.8.0.1 10.8.0.2 <&7 >"$work/hold" 2>/dev/null &
hold_pid=$!
wait_for_line "$work/hold" "installed" 30
expect_eq "value types and bytes" "$(run "$reg" query "$key")" \
"ConfigOptions type=4 bytes=08 00 00 00
GenericDNSServers type=1 bytes=$(utf16_hex '10.8.0.1;10.8.0.2')
Name type=7 bytes=2e 00 00 00 00 00
Version type=4 bytes=02 00 00 00"
expect_eq "volatile key" "$(run "$reg" volatile "$key")" "volatile"
echo >&7
wait "$hold_pid"
hold_pid=
expect_eq "install and teardown" "$(tr -d '\r' <"$work/hold")" \
"netcfg: nrpt catch-all -> 10.8.0.1;10.8.0.2
installed
torn down"
expect_eq "teardown removed the rule" "$(last_line_rc "$reg" query "$key")" "$no_key"

# A rule left by a run that never tore down is gone once the service has started. (Its log line
# is written before any client can switch logging on, so a console run does not print it.)
expect_eq "a run ends without teardown" "$(last_line_rc "$nrpt" abandon 10.8.0.9)" "installed rc=0"
expect_eq "its rule is left behind" "$(run "$reg" query "$key" | grep -c GenericDNSServers)" "1"
"$WINE" "$svc" --console >"$work/svc" 2>&1 </dev/null &
svc_pid=$!
wait_for_line "$work/svc" "running in console mode" 30
expect_eq "start-up removed the stale rule" "$(last_line_rc "$reg" query "$key")" "$no_key"
kill -INT "$svc_pid"
wait "$svc_pid" || true
svc_pid=

# Uninstall removes one too, and prints its line.
expect_eq "install" "$(last_line_rc "$svc" --install)" "installed corvel_tunnel rc=0"
run "$nrpt" abandon 10.8.0.9 >/dev/null
set +e
out=$(run "$svc" --uninstall); rc=$?
set -e
expect_eq "uninstall removes a stale rule with its line" "$out rc=$rc" \
"netcfg: removed a stale NRPT rule left by a previous run
uninstalled corvel_tunnel rc=0"
expect_eq "no rule after uninstall" "$(last_line_rc "$reg" query "$key")" "$no_key"
