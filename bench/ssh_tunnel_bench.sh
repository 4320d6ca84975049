#!/usr/bin/env bash
# The SSH tunnel's throughput and idle round trip beside two references, in one run, between two
# namespaces joined by a veth pair: OpenSSH's own layer-3 tunnel (ssh -w against sshd with
# PermitTunnel), plain wireguard-go set up with wg, and ours (the console service applied
# through tarvoctl, against the SSH test peer). Each carries iperf3 TCP up and down and echo
# requests to the far end of its tunnel. Run as root: bench/ssh_tunnel_bench.sh BUILD [SECONDS]
# [shaped]. With "shaped" the link is a WAN's: client and server joined through a router that
# holds each packet 10 ms and passes 50 Mbit/s each way, the client's TCP send buffer capped at
# 128 KiB; each direction carries four streams, and a run both ways at once is added.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../tests/lib.sh"
build=$(realpath "$1")
seconds=${2:-8}
shaped=${3:-}
svc=$build/service/runtime/tarvo-tunnel-svc
ctl=$build/tools/tarvoctl/tarvoctl
probe=$here/../tests/tunnel_probe.py
"$here/../tests/peer/build.sh" "$build"
peer=$build/tests/peer/tarvo-ssh-peer

nsp=tarvo-sbp-$$
nsc=tarvo-sbc-$$
nsr=tarvo-sbr-$$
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
  wan_link_down
  rm -rf "$work"
}
trap cleanup EXIT

streams=1
if [[ $shaped == shaped ]]; then
  wan_link "$nsc" "$nsr" "$nsp" 10.96 50mbit 10
  cap_send_buffer "$nsc" 131072
  streams=4
else
  veth_pair "$nsp" sbv$$ "$nsc" sbc$$ 10.96.0
fi
umask 077

# measure NAME ADDRESS: "NAME|up|down|rtt" (Mbit/s, Mbit/s, median idle round trip in ms) to
# ADDRESS, the far end of a tunnel; on the shaped link "|both up|both down" follows, the two
# directions at once.
measure() {
  local address=$2 row
  # throughput IPERF-FLAGS...: Mbit/s received by the server, then (with --bidir) by the client.
  throughput() {
    ip netns exec "$nsp" timeout $((seconds + 20)) iperf3 -s -1 -B "$address" >/dev/null 2>&1 7>&- &
    local server=$!
    sleep 0.3
    ip netns exec "$nsc" timeout $((seconds + 15)) iperf3 -c "$address" -t "$seconds" -P "$streams" -J "$@" 7>&- |
      python3 -c 'import json,sys
end = json.load(sys.stdin)["end"]
print("|".join("%.0f" % (end[k]["bits_per_second"] / 1e6)
               for k in ("sum_received", "sum_received_bidir_reverse") if k in end))'
    wait "$server" 2>/dev/null || true
  }
  row="$1|$(throughput)|$(throughput -R)|$(median_rtt "$address")"
  [[ $shaped == shaped ]] && row+="|$(throughput --bidir)"
  echo "$row"
}
stop_last() {
  kill "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
}

median_rtt() {
  ip netns exec "$nsc" python3 "$probe" echo "$1" 40 | sed -n 's/^rtt_ms //p' |
    tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
bare=$(median_rtt 10.96.0.1)

# 1. ssh -w: sshd with PermitTunnel in the server namespace, tun0 at both ends.
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd_host" -C host
ssh-keygen -q -t ed25519 -N '' -f "$work/client" -C client
cp "$work/client.pub" "$work/authorized_keys"
mkdir -p /run/sshd
cat >"$work/sshd_config" <<CONF
ListenAddress 10.96.0.1:2223
HostKey $work/sshd_host
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitTunnel point-to-point
StrictModes no
UsePAM no
PidFile none
CONF
ip netns exec "$nsp" /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
pids+=($!)
wait_for_line "$work/sshd.log" "listening on" 10
ip netns exec "$nsc" ssh -q -N -w 0:0 -i "$work/client" -p 2223 -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o ServerAliveInterval=10 root@10.96.0.1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  ip -n "$nsp" link show tun0 >/dev/null 2>&1 && ip -n "$nsc" link show tun0 >/dev/null 2>&1 && break
  sleep 0.05
done
ip -n "$nsp" addr add 10.75.0.1 peer 10.75.0.2 dev tun0
ip -n "$nsc" addr add 10.75.0.2 peer 10.75.0.1 dev tun0
ip -n "$nsp" link set tun0 up
ip -n "$nsc" link set tun0 up
openssh=$(measure "ssh -w" 10.75.0.1)
stop_last
stop_last

# 2. wireguard-go, set up by wg.
wg genkey >"$work/a.key"; wg pubkey <"$work/a.key" >"$work/a.pub"
wg genkey >"$work/b.key"; wg pubkey <"$work/b.key" >"$work/b.pub"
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
wg_go "$nsp" sbwp$$
wg_go "$nsc" sbwc$$
ip netns exec "$nsp" wg set sbwp$$ private-key "$work/a.key" listen-port 51821 \
  peer "$(cat "$work/b.pub")" allowed-ips 10.74.0.2/32
ip netns exec "$nsc" wg set sbwc$$ private-key "$work/b.key" \
  peer "$(cat "$work/a.pub")" endpoint 10.96.0.1:51821 allowed-ips 10.74.0.1/32
ip -n "$nsp" addr add 10.74.0.1/24 dev sbwp$$
ip -n "$nsc" addr add 10.74.0.2/24 dev sbwc$$
ip -n "$nsp" link set sbwp$$ mtu 1420 up
ip -n "$nsc" link set sbwc$$ mtu 1420 up
ip netns exec "$nsc" python3 "$probe" echo 10.74.0.1 3 >/dev/null || true  # handshake
wireguard=$(measure wireguard-go 10.74.0.1)
stop_last
stop_last

# 3. Ours: the service in the client namespace with a /run of its own, against the test peer.
ip netns exec "$nsp" "$peer" -listen 10.96.0.1:2222 -host-key "$work/peer_host" \
  -host-key-out "$work/peer_host.pub" -authorized-key "$work/ours.pub" -tun tunp \
  2>"$work/peer.log" &
pids+=($!)
wait_for_line "$work/peer.log" "listening on" 20
ip -n "$nsp" addr add 10.77.0.1 peer 10.77.0.2 dev tunp
ip -n "$nsp" link set tunp up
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
echo get-public-key >&7
wait_for_line "$work/out" "publicKey=" 10
sed -n 's/.*publicKey=//p' "$work/out" >"$work/ours.pub"
echo "apply-ssh --generation 1 provider=ssh endpoint=10.96.0.1:2222" \
  "hostKey=\"$(cut -d' ' -f1,2 "$work/peer_host.pub")\" clientVirtualIp=10.77.0.2" \
  "proxyCidrs=10.77.0.0/24 mtu=1400" >&7
echo "wait connected 30000" >&7
wait_for_line "$work/out" "stateChanged state=connected" 30
ours=$(measure tarvo-tunnel-svc 10.77.0.1)
echo "stop --reason user" >&7

python3 - "$openssh" "$wireguard" "$ours" "$bare" <<'PY'
import sys
bare = float(sys.argv.pop())
rows = [text.split("|") for text in sys.argv[1:]]
heads = ["up Mbit/s", "down Mbit/s", "idle RTT ms", "both: up", "both: down"]
print("%-18s" % "" + "".join("%13s" % h for h in heads[:len(rows[0]) - 1]))
for r in rows:
    print("%-18s" % r[0] + "".join("%13s" % x for x in r[1:]))
s, w, o = ([float(x) for x in r[1:]] for r in rows)
print("ours / wireguard-go: up %.2f, down %.2f; ours / ssh -w: up %.2f, down %.2f" %
      (o[0] / w[0], o[1] / w[1], o[0] / s[0], o[1] / s[1]))
print("idle RTT added to the bare link's %.3f ms: ours %.3f ms, wireguard-go %.3f ms, "
      "ssh -w %.3f ms" % (bare, o[2] - bare, w[2] - bare, s[2] - bare))
PY
