#!/usr/bin/env bash
# The SSH tunnel on a link that looks like the internet: client and server namespaces joined
# through a router that holds each packet 10 ms and passes 50 Mbit/s each way, and the client's
# TCP send buffer capped at 128 KiB.
#  1. SshTunClient (through tests/ssh_tun_driver) carries four streams both ways at once for
#     three keepalive intervals, then each way alone, in one session, while the server asks
#     for a reply every 100 ms (keepalive@openssh.com, as OpenSSH's ClientAliveInterval does):
#     the session lives and answers them, each way alone and the way down both at once get
#     more than half the link, and every figure is at least 60 % of what one plain TCP
#     connection with the same send buffer carries over the same link.
#  2. The service (orchestrator, engine, the Wintun stand-in) against a server process that
#     stops (SIGSTOP): the state leaves "connected" with keepalive_timeout within the bound, and
#     comes back through the retries once the server resumes (SIGCONT).
# Run as root: tests/ssh_link_test.sh BUILD [SECONDS of two-way transfer, 30 by default (three
# keepalive intervals); each way alone then takes half as long]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
seconds=${2:-30}
driver=$build/tests/ssh_tun_driver
svc=$build/service/runtime/tarvo-tunnel-svc
ctl=$build/tools/tarvoctl/tarvoctl
probe=$here/tunnel_probe.py
"$here/peer/build.sh" "$build"
peer=$build/tests/peer/tarvo-ssh-peer
rate=50  # Mbit/s, each way

nsp=tarvo-lp-$$
nsc=tarvo-lc-$$
nsr=tarvo-lr-$$
work=$(mktemp -d)
peer_pid=
driver_pid=
svc_pid=
ctl_pid=
iperf_pid=
cleanup() {
  exec 7>&- 2>/dev/null || true
  [[ -n "$peer_pid" ]] && kill -CONT "$peer_pid" 2>/dev/null || true
  for pid in $iperf_pid $driver_pid $ctl_pid $svc_pid $peer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  wan_link_down
  if [[ -n "${KEEP_LOGS:-}" ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM

server=10.95.0.1
behind=10.60.0.1  # on the server's loopback, only through the tunnel
wan_link "$nsc" "$nsr" "$nsp" 10.95 ${rate}mbit 10
ip -n "$nsp" addr add $behind/32 dev lo
cap_send_buffer "$nsc" 131072

# start_peer [PEER-FLAGS...]: the peer itself (no wrapper, so signals reach it) with its TUN
# device tunp.
start_peer() {
  : >"$work/peer.log"
  ip netns exec "$nsp" "$peer" -listen $server:2222 -host-key "$work/hostkey" \
    -host-key-out "$work/hostkey.pub" -authorized-key "$work/authorized" -tun tunp "$@" \
    2>"$work/peer.log" 7>&- &
  peer_pid=$!
  wait_for_line "$work/peer.log" "listening on" 20
  ip -n "$nsp" addr add 10.77.0.1 peer 10.77.0.2 dev tunp 2>/dev/null || true
  ip -n "$nsp" link set tunp up
}
stop_peer() {
  kill -CONT "$peer_pid" 2>/dev/null || true
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
}

echo "--- four streams both ways, then each way alone, over the shaped link, the server asking for replies: one session throughout"
start_peer -server-requests 100ms
timeout $((seconds * 3 + 120)) ip netns exec "$nsc" "$driver" --host $server --port 2222 --tun tunc \
  --host-key-file "$work/hostkey.pub" --public-key-out "$work/authorized" >"$work/driver" 2>&1 &
driver_pid=$!
wait_for_line "$work/driver" "public key written" 20
ip -n "$nsc" addr add 10.77.0.2 peer 10.77.0.1 dev tunc
ip -n "$nsc" link set tunc up
wait_for_line "$work/driver" "state: connected" 30
# transfer ADDRESS STREAMS SECONDS IPERF-FLAGS...: Mbit/s received by the server (up), then by
# the client (down; only with --bidir).
transfer() {
  local address=$1 streams=$2 time=$3
  shift 3
  ip netns exec "$nsp" timeout $((time + 60)) iperf3 -s -1 -B "$address" >/dev/null 2>&1 7>&- &
  iperf_pid=$!
  sleep 0.5
  timeout $((time + 60)) ip netns exec "$nsc" iperf3 -c "$address" -P "$streams" -t "$time" -J "$@" \
    >"$work/iperf.json" 7>&- || fail "iperf3 failed; the client said: $(grep '^state: ' "$work/driver" | tr '\n' ' ')"
  wait "$iperf_pid" 2>/dev/null || true
  iperf_pid=
  python3 -c '
import json, sys
end = json.load(open(sys.argv[1]))["end"]
print(" ".join("%.1f" % (end[k]["bits_per_second"] / 1e6)
               for k in ("sum_received", "sum_received_bidir_reverse") if k in end))' "$work/iperf.json"
}
# check_at_least WHAT FRACTION OF FIGURE...: each FIGURE (Mbit/s) is at least FRACTION of OF.
check_at_least() {
  python3 -c 'import sys; sys.exit(not all(float(x) >= float(sys.argv[1]) * float(sys.argv[2]) for x in sys.argv[3:]))' \
    "${@:2}" || fail "$1: ${*:4} Mbit/s, less than $2 of $3"
  echo "ok: $1"
}
read -r both_up both_down < <(transfer 10.77.0.1 4 "$seconds" --bidir)
read -r up < <(transfer 10.77.0.1 4 $((seconds / 2)))
read -r down < <(transfer 10.77.0.1 4 $((seconds / 2)) -R)
echo "    tunnel, four streams: both ways at once up $both_up, down $both_down; alone up $up, down $down Mbit/s"
expect_eq "the session lived through every transfer" "$(grep '^state: ' "$work/driver")" "state: connected"
keepalives=$(grep -c "global request keepalive@libssh2.org" "$work/peer.log" || true)
((keepalives >= 2 * seconds / 10)) || fail "only $keepalives keepalives: $(cat "$work/peer.log")"
echo "ok: $keepalives keepalives went out during the transfers"
# The tunnel is one TCP connection, so what one plain TCP connection with the same capped send
# buffer carries over the same link is its ceiling: 128 KiB per round trip. Both ways at once
# that ceiling is about half the link upward, as the upload's acknowledgements wait behind the
# download in the link's queue. The old loop that broke libssh2's one half-sent packet rule got
# 9 to 13 Mbit/s and lost its session.
read -r ref_both_up ref_both_down < <(transfer $server 1 10 --bidir)
read -r ref_up < <(transfer $server 1 10)
read -r ref_down < <(transfer $server 1 10 -R)
echo "    one plain TCP connection: both ways at once up $ref_both_up, down $ref_both_down; alone up $ref_up, down $ref_down Mbit/s"
check_at_least "each way alone and the way down both at once: more than half the link" 0.5 "$rate" \
  "$up" "$down" "$both_down"
check_at_least "alone, up: at least 60 % of a plain TCP connection" 0.6 "$ref_up" "$up"
check_at_least "alone, down: at least 60 % of a plain TCP connection" 0.6 "$ref_down" "$down"
check_at_least "both at once, up: at least 60 % of a plain TCP connection" 0.6 "$ref_both_up" "$both_up"
check_at_least "both at once, down: at least 60 % of a plain TCP connection" 0.6 "$ref_both_down" "$both_down"
kill -TERM "$driver_pid"
wait "$driver_pid" || fail "driver exit"
driver_pid=
# The requests are sent one at a time, each after the last was answered; a round trip through
# the loaded link takes longer than the interval, so there are fewer than ten a second.
wait_for_line "$work/peer.log" "server requests sent=" 10
read -r sent answered < <(sed -n 's/.*server requests sent=\([0-9]*\) answered=\([0-9]*\).*/\1 \2/p' "$work/peer.log")
((answered >= seconds && answered >= sent - 1)) ||
  fail "the server's requests: $answered of $sent answered"
echo "ok: the client answered $answered of the server's $sent requests"
stop_peer

echo "--- a server that stops answering: keepalive_timeout, then connected again once it resumes"
start_service_session "$nsc" "$svc" "$ctl"
send set-logging on
send get-public-key
wait_for_line "$work/ctl" "publicKey=" 10
sed -n 's/.*publicKey=//p' "$work/ctl" | head -1 >"$work/authorized"
start_peer
send "apply-ssh --generation 1 provider=ssh endpoint=$server:2222" \
  "hostKey=\"$(cut -d' ' -f1,2 "$work/hostkey.pub")\" clientVirtualIp=10.77.0.2 proxyCidrs=10.60.0.0/24"
await connected 1 "stateChanged state=connected generation=1" 30
ip netns exec "$nsc" python3 "$probe" echo $behind 3 >"$work/echo"
expect_eq "ping behind the peer" "$(head -1 "$work/echo")" "echo sent=3 received=3"

kill -STOP "$peer_pid"
stopped_at=$SECONDS
await failed 1 "stateChanged state=failed generation=1 error=ssh session keepalive_timeout" 50
took=$((SECONDS - stopped_at))
((took >= 20)) || fail "keepalive_timeout after only $took s"
echo "ok: the state left connected $took s after the server stopped"
wait_for_line "$work/svc" "orchestrator: schedule session retry #1 in 2000ms" 10
# Retries meet the stopped server too (its kernel accepts, the process never answers).
wait_for_line "$work/svc" "orchestrator: schedule session retry #2 in 4000ms" 30
kill -CONT "$peer_pid"
await connected 2 "stateChanged state=connected generation=1" 60
ip netns exec "$nsc" python3 "$probe" echo $behind 3 >"$work/echo"
expect_eq "ping after the server resumed" "$(head -1 "$work/echo")" "echo sent=3 received=3"

send "stop --reason user"
await stopped 1 "stateChanged state=stopped generation=1" 30
exec 7>&-
wait "$ctl_pid" || true
ctl_pid=
wait_service 0 "a user stop ends the service"
