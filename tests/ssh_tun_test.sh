#!/usr/bin/env bash
# SshTunClient against the SSH test peer, in two network namespaces made here and joined by a
# veth pair: the client (through tests/ssh_tun_driver, between a TUN device and the client)
# connects, authenticates and opens its channel; echo requests and TCP transfers cross the
# tunnel both ways and both ends count the same bytes; then each misbehaviour of the peer, a
# wrong pinned key, a key the peer does not know and a missing server end the session with the
# client's word or text.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
driver=$build/tests/ssh_tun_driver
probe=$here/tunnel_probe.py

"$here/peer/build.sh" "$build"
peer=$build/tests/peer/tarvo-ssh-peer

nsp=tarvo-sp-$$
nsc=tarvo-sc-$$
work=$(mktemp -d)
peer_pid=
driver_pid=
cleanup() {
  local rc=$?
  # On a failure the sessions' own words say why, before the folder goes.
  if ((rc != 0)); then
    for f in "$work"/main "$work"/peer.log; do
      [[ -s "$f" ]] && { echo "--- $(basename "$f") (last 40 lines)"; tail -n 40 "$f"; }
    done
  fi
  for pid in $driver_pid $peer_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  rm -rf "$work" "/etc/netns/$nsc"
}
trap cleanup EXIT

server=10.99.0.1
ip netns add "$nsp"
ip netns add "$nsc"
for ns in "$nsp" "$nsc"; do
  ip -n "$ns" link set lo up
  # A new TUN device would otherwise send router solicitations through the tunnel.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip link add tsp$$ netns "$nsp" type veth peer name tsc$$ netns "$nsc"
ip -n "$nsp" addr add $server/24 dev tsp$$
ip -n "$nsc" addr add 10.99.0.2/24 dev tsc$$
ip -n "$nsp" link set tsp$$ up
ip -n "$nsc" link set tsc$$ up

# start_peer [PEER FLAGS...]: the peer on the server address with its TUN device tunp.
start_peer() {
  : >"$work/peer.log"
  timeout 300 ip netns exec "$nsp" "$peer" -listen $server:2222 -host-key "$work/hostkey" \
    -host-key-out "$work/hostkey.pub" -authorized-key "$work/authorized" -tun tunp "$@" \
    2>"$work/peer.log" &
  peer_pid=$!
  wait_for_line "$work/peer.log" "listening on" 20
  ip -n "$nsp" addr add 10.77.0.1 peer 10.77.0.2 dev tunp
  ip -n "$nsp" link set tunp up
}

stop_peer() {
  kill "$peer_pid" 2>/dev/null || true
  wait "$peer_pid" 2>/dev/null || true
  peer_pid=
}

# start_driver NAME [DRIVER FLAGS...]: a client session from the client namespace, output in
# $work/NAME; the client's public key becomes the peer's authorised key unless the flags say
# otherwise.
start_driver() {
  local name=$1
  shift
  : >"$work/$name"
  timeout 120 ip netns exec "$nsc" "$driver" --host $server --port 2222 --tun tunc \
    --host-key-file "$work/hostkey.pub" --public-key-out "$work/authorized" "$@" >"$work/$name" 2>&1 &
  driver_pid=$!
  wait_for_line "$work/$name" "public key written" 20
  # A session that fails at once takes its device with it.
  ip -n "$nsc" addr add 10.77.0.2 peer 10.77.0.1 dev tunc 2>/dev/null || true
  ip -n "$nsc" link set tunc up 2>/dev/null || true
}

# end_driver: the session ended by itself; the driver exits with 0.
end_driver() {
  local rc=0
  wait "$driver_pid" || rc=$?
  driver_pid=
  expect_eq "driver exit" "rc=$rc" "rc=0"
}

# stop_driver: SIGTERM stops the client.
stop_driver() {
  kill -TERM "$driver_pid"
  end_driver
}

# lines NAME: the driver's report without the counters and timings.
lines() {
  grep -v -e '^rx=' -e '^timings: ' -e '^public key written' "$work/$1"
}

echo "--- a session carries packets both ways"
start_peer
start_driver main
wait_for_line "$work/main" "state: connected" 20
grep -qE '^timings: tcp=[0-9]+ms kex=[0-9]+ms auth=[0-9]+ms channel=[0-9]+ms$' "$work/main" ||
  fail "phase timings: $(cat "$work/main")"
echo "ok: all four phases timed"
grep -q "auth accepted user=tarvo-client" "$work/peer.log" || fail "peer log: $(cat "$work/peer.log")"

ip netns exec "$nsc" python3 "$probe" echo 10.77.0.1 20 >"$work/echo"
expect_eq "echo through the tunnel" "$(head -1 "$work/echo")" "echo sent=20 received=20"

# Upstream: client namespace to a sink behind the peer; downstream the other way.
transfer() {
  local from=$1 to=$2 address=$3 bytes=$4
  # Emptied here: the background job's own redirection may come after the wait below, which
  # would then read the last transfer's "listening".
  : >"$work/sink"
  ip netns exec "$to" python3 "$probe" sink "$address" 5001 >>"$work/sink" &
  local sink_pid=$!
  wait_for_line "$work/sink" "listening" 10
  timeout 120 ip netns exec "$from" python3 "$probe" source "$address" 5001 "$bytes" >"$work/source"
  wait "$sink_pid"
  expect_eq "$5" "$(sed -n 2p "$work/sink")" "$(sed -n 1p "$work/source" | sed 's/^sent/received/')"
  echo "    $(sed -n 2p "$work/source")"
}
transfer "$nsc" "$nsp" 10.77.0.1 $((16 << 20)) "16 MiB up, every byte in order"
transfer "$nsp" "$nsc" 10.77.0.2 $((16 << 20)) "16 MiB down, every byte in order"

# Idle past two keepalive intervals: the client's keepalives want a reply and the session
# survives the peer's refusals.
keepalive="global request keepalive@libssh2.org want-reply=true"
wait_for_count "$work/peer.log" "$keepalive" $(($(grep -cF -- "$keepalive" "$work/peer.log" || true) + 2)) 30
echo "ok: keepalives every 10 s"
ip netns exec "$nsc" python3 "$probe" echo 10.77.0.1 3 >"$work/echo"
expect_eq "echo after the idle time" "$(head -1 "$work/echo")" "echo sent=3 received=3"
stop_driver
expect_eq "a stopped session reports no failure" "$(lines main)" \
  "$(printf 'state: connected\nresult: ok\nstate: stopped')"
wait_for_line "$work/peer.log" "channel closed" 10
client_counts=$(grep '^rx=' "$work/main")
read -r peer_rx peer_tx < <(sed -n 's/.*channel closed rx=\([0-9]*\) tx=\([0-9]*\).*/\1 \2/p' "$work/peer.log")
expect_eq "the client's counters are the peer's, mirrored" "$client_counts" "rx=$peer_tx tx=$peer_rx"
((peer_rx > (16 << 20) && peer_tx > (16 << 20))) || fail "counters too small: $client_counts"
grep -q "bad frame" "$work/peer.log" && fail "the peer rejected a frame: $(cat "$work/peer.log")"
echo "ok: the peer found every frame well formed"
stop_peer

echo "--- each misbehaviour of the server ends the session with its word"
for case in "close-channel eof" "eof eof" "bad-length invalid_frame_length" \
  "bad-packet invalid_packet" "drop read_failed"; do
  read -r switch word <<<"$case"
  start_peer -misbehave "$switch"
  start_driver "$switch"
  end_driver
  expect_eq "$switch" "$(lines "$switch")" \
    "$(printf 'state: connected\nresult: ok\nstate: %s\nstate: stopped' "$word")"
  stop_peer
done

echo "--- connect failures give their texts"
# connect_fails NAME EXPECTED [DRIVER FLAGS...]: the session fails before "connected".
connect_fails() {
  local name=$1 expected=$2
  shift 2
  start_driver "$name" "$@"
  end_driver
  expect_eq "$name" "$(lines "$name")" "result: $expected"
}

start_peer -misbehave other-host-key
connect_fails "the server presents another key" "SSH host key verification failed"
wait_for_line "$work/peer.log" "host key mismatch" 10
stop_peer

start_peer
ssh-keygen -q -t ed25519 -N '' -f "$work/other" -C other
cut -d' ' -f1,2 "$work/other.pub" >"$work/other.line"
connect_fails "a pinned key that is not the server's" "SSH host key verification failed" \
  --host-key-file "$work/other.line"
grep -q "auth accepted" "$work/peer.log" && fail "authenticated despite the wrong key"

# The peer's authorised key is another one than the client's.
cp "$work/other.pub" "$work/authorized"
start_driver unknown-client --public-key-out "$work/unused.pub"
end_driver
sed -n 's/^result: //p' "$work/unknown-client" | grep -q '^SSH authentication failed: code=-[0-9]* ' ||
  fail "unknown client: $(cat "$work/unknown-client")"
echo "ok: a client key the server does not know: $(sed -n 's/^result: //p' "$work/unknown-client")"
wait_for_line "$work/peer.log" "authentication failed" 10
stop_peer

start_peer -misbehave reject-channel
start_driver rejected
end_driver
sed -n 's/^result: //p' "$work/rejected" | grep -q '^SSH TUN channel failed: code=-[0-9]* ' ||
  fail "rejected channel: $(cat "$work/rejected")"
echo "ok: a rejected channel: $(sed -n 's/^result: //p' "$work/rejected")"
wait_for_line "$work/peer.log" "TUN channel failed" 10
stop_peer

start_peer -misbehave stall-handshake
connect_fails "stop while the server stalls the handshake" "SSH handshake aborted by stop" \
  --stop-after-ms 1500
connect_fails "a server that never answers the handshake" "SSH handshake timed out after 10000ms"
stop_peer

refused=$(python3 -c 'import errno; print(errno.ECONNREFUSED)')
connect_fails "nobody listening" "SSH TCP connection failed: ipv4 connect refused err=$refused"

echo "--- stop while the server's name is looked up by a resolver that never answers"
# ip netns exec puts this file over /etc/resolv.conf for the client namespace; nobody holds the
# address, so every query goes unanswered, for 20 s.
mkdir -p "/etc/netns/$nsc"
printf 'nameserver 10.99.0.77\noptions timeout:20 attempts:1\n' >"/etc/netns/$nsc/resolv.conf"
began=$SECONDS
connect_fails "stop during the lookup" "SSH TCP connection failed: getaddrinfo aborted by stop" \
  --host tunnel-server.test --stop-after-ms 1000
took=$((SECONDS - began))
((took <= 5)) || fail "the stop waited for the lookup: $took s"
echo "ok: the stop ended the lookup's wait ($took s)"
