#!/usr/bin/env bash
# The WireGuard tunnel's throughput and idle round trip beside plain wireguard-go, in one run:
# a peer (wireguard-go + wg) in one namespace; in the other, first a wireguard-go interface set
# up with wg (the reference), then the console service (engine -> WireGuard-NT stand-in ->
# wireguard-go) applied through tarvoctl. Both carry iperf3 TCP up and down and echo requests to
# the peer's tunnel address. Our engine and stand-in only configure the data plane, so the
# ratios should be about 1. Run as root: bench/wireguard_bench.sh BUILD [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/lib.sh"
build=$(realpath "$1")
seconds=${2:-8}
svc="$build/service/runtime/tarvo-tunnel-svc"
ctl="$build/tools/tarvoctl/tarvoctl"
probe="$here/../tests/tunnel_probe.py"

nsp=tarvo-bp-$$
nsc=tarvo-bc-$$
wgp=wbp$$
wgr=wbr$$
work=$(mktemp -d)
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

veth_pair "$nsp" wbv$$ "$nsc" wbc$$ 10.97.0
ip -n "$nsc" route add default via 10.97.0.1

umask 077
for k in peer ours reference; do
  wg genkey >"$work/$k.key"
  wg pubkey <"$work/$k.key" >"$work/$k.pub"
done

# wg_go NAMESPACE INTERFACE: a wireguard-go interface, its process in the background.
wg_go() {
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error /usr/bin/wireguard-go -f "$2" \
    >/dev/null 2>&1 &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do
    [[ -S /var/run/wireguard/$2.sock ]] && return 0
    sleep 0.05
  done
  fail "wireguard-go $2 did not start"
}

wg_go "$nsp" "$wgp"
ip netns exec "$nsp" wg set "$wgp" private-key "$work/peer.key" listen-port 51820 \
  peer "$(cat "$work/ours.pub")" allowed-ips 10.8.0.2/32 \
  peer "$(cat "$work/reference.pub")" allowed-ips 10.8.0.3/32
ip -n "$nsp" addr add 10.8.0.1/24 dev "$wgp"
ip -n "$nsp" link set "$wgp" mtu 1380 up

# measure NAME: "NAME up down rtt" (Mbit/s, Mbit/s, median idle round trip in ms).
measure() {
  local up down rtt
  ip netns exec "$nsc" python3 "$probe" echo 10.8.0.1 3 >/dev/null || true  # handshake
  throughput() {
    ip netns exec "$nsp" timeout $((seconds + 20)) iperf3 -s -1 -B 10.8.0.1 >/dev/null 2>&1 &
    local server=$!
    sleep 0.3
    ip netns exec "$nsc" timeout $((seconds + 15)) iperf3 -c 10.8.0.1 -t "$seconds" -J "$@" |
      python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))'
    wait "$server" 2>/dev/null || true
  }
  up=$(throughput)
  down=$(throughput -R)
  rtt=$(ip netns exec "$nsc" python3 "$probe" echo 10.8.0.1 40 | sed -n 's/^rtt_ms //p' |
    tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  echo "$1 $up $down $rtt"
}

# The reference: wireguard-go set up by wg.
wg_go "$nsc" "$wgr"
ip netns exec "$nsc" wg set "$wgr" private-key "$work/reference.key" \
  peer "$(cat "$work/peer.pub")" endpoint 10.97.0.1:51820 allowed-ips 10.8.0.0/24 \
  persistent-keepalive 15
ip -n "$nsc" addr add 10.8.0.3/32 dev "$wgr"
ip -n "$nsc" link set "$wgr" mtu 1380 up
ip -n "$nsc" route add 10.8.0.0/24 dev "$wgr"
reference=$(measure wireguard-go)
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
unset 'pids[-1]'

# Ours: the service in the client namespace, with a private /run (see tests/wireguard_test.sh).
ip netns exec "$nsc" unshare --mount --propagation private sh -c \
  'mount -t tmpfs tarvo-run /run && exec "$0" --console' "$svc" >"$work/svc" 2>&1 </dev/null &
svc_pid=$!
pids+=($svc_pid)
wait_for_line "$work/svc" "running in console mode" 20
for ((i = 0; i < 200; i++)); do
  nsenter --target "$svc_pid" --mount test -S /run/tarvo-tunnel-svc.sock && break
  sleep 0.05
done
mkfifo "$work/in"
nsenter --target "$svc_pid" --mount "$ctl" session <"$work/in" >"$work/out" 2>&1 &
pids+=($!)
exec 7>"$work/in"
echo "apply-wireguard --generation 1 --private-key-file $work/ours.key" \
  "peerPublicKey=$(cat "$work/peer.pub") endpointIp=10.97.0.1 endpointPort=51820" \
  "allowedIps=10.8.0.0/24 clientAddress=10.8.0.2/32 serviceVirtualIp=10.8.0.1 mtu=1380" >&7
echo "wait connected 30000" >&7
wait_for_line "$work/out" "stateChanged state=connected" 30
ours=$(measure tarvo-tunnel-svc)
echo "stop --reason user" >&7

read -r _ ref_up ref_down ref_rtt <<<"$reference"
read -r _ our_up our_down our_rtt <<<"$ours"
printf '%-18s %10s %10s %12s\n' "" "up Mbit/s" "down Mbit/s" "idle RTT ms"
printf '%-18s %10s %10s %12s\n' wireguard-go "$ref_up" "$ref_down" "$ref_rtt"
printf '%-18s %10s %10s %12s\n' tarvo-tunnel-svc "$our_up" "$our_down" "$our_rtt"
python3 -c "import sys; u,d,r,U,D,R = map(float, sys.argv[1:]); \
print('ratio (ours / wireguard-go): up %.2f, down %.2f, RTT %.2f' % (U/u, D/d, R/r))" \
  "$ref_up" "$ref_down" "$ref_rtt" "$our_up" "$our_down" "$our_rtt"
