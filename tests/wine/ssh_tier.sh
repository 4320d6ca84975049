#!/usr/bin/env bash
# The SSH client under Wine: the Windows probe (the client without an adapter) against the
# SSH test peer on loopback: connect, authenticate, open the channel, and 1000 packets sent
# and echoed back; a server with another host key and a port nobody listens on give the
# client's texts with Winsock's codes.
# Expects WINEPREFIX (with a persistent server) and WINE from run_tier.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
probe="$build/service/ssh/ssh_tun_probe.exe"
if [[ ! -f "$probe" ]]; then
  fail "no $probe: the Windows build found no libssh2 (TARVO_WIN_DEPS_PREFIX)"
fi
"$here/../peer/build.sh" "$build"
peer="$build/tests/peer/tarvo-ssh-peer"

work=$(mktemp -d)
peer_pid=
cleanup() {
  if [[ -n "$peer_pid" ]]; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# start_peer [FLAGS...]: the echoing peer on a free loopback port, in $port.
start_peer() {
  : >peer.log
  "$peer" -listen 127.0.0.1:0 -host-key-out hostkey.pub -authorized-key client.pub -echo "$@" \
    2>peer.log &
  peer_pid=$!
  wait_for_line peer.log "listening on" 20
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' peer.log)
}
stop_peer() {
  kill "$peer_pid"
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
}
# probe PORT PACKETS: the probe's report and exit code.
probe() {
  local rc=0
  timeout 120 "$WINE" "$probe" --host 127.0.0.1 --port "$1" --host-key-file hostkey.pub \
    --public-key-out client.pub --packets "$2" </dev/null 2>/dev/null | tr -d '\r' >report || rc=$?
  grep -v -e '^public key written' -e '^rx=' report
  echo "rc=$rc"
}

start_peer
expect_eq "a session under Wine carries 1000 packets both ways" "$(probe "$port" 1000)" \
  "$(printf 'state: connected\nresult: ok\nstate: stopped\nechoed 1000/1000\nrc=0')"
expect_eq "every byte sent came back" "$(grep '^rx=' report | sed 's/rx=\([0-9]*\) tx=\1$/same/')" "same"
stop_peer

start_peer -misbehave other-host-key
expect_eq "another host key" "$(probe "$port" 1)" \
  "$(printf 'result: SSH host key verification failed\nechoed 0/1\nrc=1')"
stop_peer

# The peer's port is free again: Winsock's WSAECONNREFUSED.
expect_eq "nobody listening" "$(probe "$port" 1)" \
  "$(printf 'result: SSH TCP connection failed: ipv4 connect refused err=10061\nechoed 0/1\nrc=1')"
