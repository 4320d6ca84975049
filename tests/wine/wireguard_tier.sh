#!/usr/bin/env bash
# The WireGuard engine under Wine: tarvo-tunnel-svc.exe loads the stand-in wireguard.dll from
# its own folder, creates the adapter and hands the driver its configuration blob, which it reads
# back and verifies; Wine's IP Helper cannot configure a driver-model adapter, so the start
# fails only at the network step. Without the library the start fails with wireguardApiMissing
# and the load failure is logged.
# Expects WINEPREFIX (with a persistent server) and WINE from run_tier.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
svc="$build/service/runtime/tarvo-tunnel-svc.exe"
ctl="$build/tools/tarvoctl/tarvoctl.exe"
dll="$build/standins/wireguard-nt/wireguard.dll"
beside="$build/service/runtime/wireguard.dll"
work=$(mktemp -d)
cleanup() {
  [[ -n "${svc_pid:-}" ]] && kill -INT "$svc_pid" 2>/dev/null || true
  rm -f "$beside"
  rm -rf "$work"
}
trap cleanup EXIT

head -c 32 /dev/urandom | base64 >"$work/client.key"
peer=$(head -c 32 /dev/urandom | base64)
fields="peerPublicKey=$peer endpointIp=203.0.113.9 endpointPort=51820 allowedIps=10.8.0.0/24
  clientAddress=10.8.0.2/32 serviceVirtualIp=10.8.0.1 dnsServers=10.8.0.53 mtu=1380"
# The client's key file as Windows names it.
key=$("$WINE" winepath -w "$work/client.key" 2>/dev/null | tr -d '\r')

session() {  # session WAIT-STATE: one apply, answered and waited for; output in $work/out
  printf '%s\n' "set-logging on" \
    "apply-wireguard --generation 1 --private-key-file $key $(echo $fields)" \
    "wait $1 60000" "stop --reason user" "wait stopped" >"$work/session"
  "$WINE" "$ctl" session <"$work/session" >"$work/out" 2>&1 || true
  tr -d '\r' <"$work/out" >"$work/out.txt"
}

# 1. The stand-in beside the service.
cp "$dll" "$beside"
start_service "$WINE" "$svc"
session failed
wait_service 0 "the service ends after a user stop"
for line in "wgapi: wireguard.dll loaded" "wgengine: adapter created, driver 1.0"; do
  grep -qF "$line" "$work/svc" || fail "no log line '$line': $(cat "$work/svc")"
done
# Past the blob's set and read-back: no driver text, the network step is what failed.
grep -qF "stateChanged state=failed generation=1 error=networkApplyFailed" "$work/out.txt" ||
  fail "the start did not get past the driver: $(cat "$work/out.txt") $(cat "$work/svc")"
echo "ok: wireguard.dll loaded from the service's folder; blob set, read back and verified"

# 2. No library: the start answers wireguardApiMissing and the load failure is logged.
rm -f "$beside"
start_service "$WINE" "$svc"
session failed
wait_service 0 "the service ends after a user stop"
grep -qF "stateChanged state=failed generation=1 error=wireguardApiMissing" "$work/out.txt" ||
  fail "no wireguardApiMissing: $(cat "$work/out.txt")"
grep -qF "wgapi: LoadLibraryExW(wireguard.dll) err=126" "$work/svc" ||
  fail "the load failure was not logged: $(cat "$work/svc")"
echo "ok: without wireguard.dll the start fails with wireguardApiMissing"
