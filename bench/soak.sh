#!/usr/bin/env bash
# Fault soak: each tunnel (SSH, then WireGuard) under steady checksummed traffic for MINUTES
# (default 10) while the faults a laptop meets arrive on a schedule:
#   server-kill     the server process killed and started again
#   server-stop     the server process stopped (SIGSTOP) for a minute, then continued
#   link-down       the physical link down, then up (its routes put back as DHCP would)
#   gateway         the default gateway changed to another router
#   loss-jitter     5 % loss and 0-200 ms of jitter between client and server for a minute
#                   (in a router namespace, by tests/link_impair.py: this kernel has no netem)
#   client-leaves   the service's client goes (the service stops the tunnel and ends), then
#                   comes back: the service is started again and the configuration applied
# For each fault: seconds from the fault to the state leaving "connected" (when it did), from
# the fault's end to "connected" again, and to the first confirmed block of traffic. For each
# tunnel: blocks confirmed, corrupted and lost bytes, the service's RSS, descriptors and threads
# after connecting and before the client leaves, and anything left after the final stop.
# Prints a table and a verdict; exits 1 when a fault is not recovered within the retry
# schedule's bound, a byte is corrupted or lost, a count grows beyond its bound, or something
# is left behind.
#
# usage (root): bench/soak.sh BUILD [MINUTES]     BUILD: a native build folder
# Fault lengths scale down for runs shorter than 10 minutes (at most a seventh of the run).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$root/tests/lib.sh"
[[ $# -ge 1 ]] || { echo "usage: bench/soak.sh BUILD [MINUTES]" >&2; exit 2; }
build=$(realpath "$1")
minutes=${2:-10}
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "MINUTES must be a whole number above 0" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "bench/soak.sh: run as root" >&2; exit 1; }
svc=$build/service/runtime/tarvo-tunnel-svc
ctl=$build/tools/tarvoctl/tarvoctl
traffic=$here/soak_traffic.py
"$root/tests/peer/build.sh" "$build" >/dev/null
peer=$build/tests/peer/tarvo-ssh-peer
[[ -x /usr/bin/wireguard-go && -x /usr/bin/wg ]] || fail "wireguard-go and wg are needed"

# Recovered means "connected" and a confirmed block within this many seconds of a fault's end:
# the longest retry delay (30 s) plus a connect, with room for a busy machine.
recover_bound=60
# Growth allowed between the two samples of one service process.
rss_bound_kib=8192
fd_bound=4
thread_bound=2

run_seconds=$((minutes * 60))
slot=$((run_seconds / 7))
long=$((slot < 60 ? slot * 2 / 3 : 60))  # "a minute", shorter in short runs
long=$((long < 5 ? 5 : long))

work=$(mktemp -d)
nsp=tarvo-sp-$$
nsc=tarvo-sc-$$
nsr=tarvo-sr-$$
pids=()
cleanup() {
  exec 7>&- 2>/dev/null || true
  touch "$work/stop" 2>/dev/null || true
  for pid in "${pids[@]}"; do
    kill -CONT "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  teardown_network
  if [[ -n "${KEEP_LOGS:-}" ]]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' INT TERM

now() { printf '%s' "$EPOCHREALTIME"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a - b }'; }

server=10.97.0.1
endpoint=172.30.0.1
gateways=(10.99.0.1 10.99.0.254)

# Client, router and server namespaces; the router is where loss and jitter are added.
setup_network() {
  for ns in "$nsp" "$nsc" "$nsr"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  done
  # Impaired packets come back on another device than their route names: no reverse-path check.
  ip netns exec "$nsr" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0
  ip link add ra$$ netns "$nsr" type veth peer name ua netns "$nsc"
  ip link add rb$$ netns "$nsr" type veth peer name sp$$ netns "$nsp"
  ip -n "$nsr" addr add 10.99.0.1/24 dev ra$$
  ip -n "$nsr" addr add 10.99.0.254/24 dev ra$$
  ip -n "$nsr" addr add 10.98.0.1/24 dev rb$$
  ip -n "$nsc" addr add 10.99.0.2/24 dev ua
  ip -n "$nsp" addr add 10.98.0.2/24 dev sp$$
  ip -n "$nsr" link set ra$$ up
  ip -n "$nsr" link set rb$$ up
  ip -n "$nsc" link set ua up
  ip -n "$nsp" link set sp$$ up
  ip -n "$nsp" addr add $server/32 dev lo
  ip -n "$nsp" addr add $endpoint/32 dev lo
  ip -n "$nsp" route add default via 10.98.0.1 dev sp$$
  for table in main 100; do
    ip -n "$nsr" route add $server/32 via 10.98.0.2 dev rb$$ table $table
    ip -n "$nsr" route add $endpoint/32 via 10.98.0.2 dev rb$$ table $table
  done
  ip -n "$nsr" route add 10.99.0.0/24 dev ra$$ table 100
  ip -n "$nsc" route add default via ${gateways[0]} dev ua
}
teardown_network() {
  ip netns del "$nsp" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  ip netns del "$nsr" 2>/dev/null || true
}
# impair_on LOSS JITTER_MS / impair_off: both directions through the impairing program.
impair_on() {
  ip netns exec "$nsr" python3 "$root/tests/link_impair.py" imi$$ imo$$ --loss "$1" --jitter "$2" \
    >"$work/impair.log" 2>&1 7>&- &
  impair_pid=$!
  pids+=("$impair_pid")
  wait_for_line "$work/impair.log" ready 10
  ip -n "$nsr" link set imi$$ up
  ip -n "$nsr" link set imo$$ up
  ip -n "$nsr" rule add iif imo$$ lookup 100 pref 100
  for to in $server/32 $endpoint/32 10.99.0.2/32; do ip -n "$nsr" route replace $to dev imi$$; done
}
impair_off() {
  ip -n "$nsr" route replace $server/32 via 10.98.0.2 dev rb$$
  ip -n "$nsr" route replace $endpoint/32 via 10.98.0.2 dev rb$$
  ip -n "$nsr" route del 10.99.0.2/32
  ip -n "$nsr" rule del pref 100
  kill "$impair_pid"
  wait "$impair_pid" 2>/dev/null || true
}

# --- the servers: the SSH test peer, or a wireguard-go peer, in the server namespace
start_server() {
  if [[ $kind == ssh ]]; then
    # ip execs the peer, so the pid is the peer's own and a kill reaches it.
    ip netns exec "$nsp" "$peer" -listen $server:2222 \
      -host-key "$work/hostkey" -host-key-out "$work/hostkey.pub" \
      -authorized-key "$work/authorized" -tun tunp >>"$work/peer.log" 2>&1 7>&- &
    server_pid=$!
    for ((i = 0; i < 200; i++)); do
      ip -n "$nsp" link show tunp >/dev/null 2>&1 && break
      sleep 0.05
    done
    ip -n "$nsp" addr add 10.77.0.1 peer 10.77.0.2 dev tunp
    ip -n "$nsp" addr add 10.60.0.1/32 dev tunp
    ip -n "$nsp" link set tunp up
  else
    ip netns exec "$nsp" env WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f wgs$$ \
      >>"$work/peer.log" 2>&1 7>&- &
    server_pid=$!
    for ((i = 0; i < 200; i++)); do
      ip -n "$nsp" link show wgs$$ >/dev/null 2>&1 && [[ -S /var/run/wireguard/wgs$$.sock ]] && break
      sleep 0.05
    done
    ip netns exec "$nsp" wg set wgs$$ private-key "$work/wgpeer.key" listen-port 51820 \
      peer "$(wg pubkey <"$work/client.key")" allowed-ips 10.8.0.2/32
    ip -n "$nsp" addr add 10.8.0.1/24 dev wgs$$
    ip -n "$nsp" link set wgs$$ up
  fi
  pids+=("$server_pid")
}
kill_server() {
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  [[ $kind == wireguard ]] && rm -f "/var/run/wireguard/wgs$$.sock"
  for ((i = 0; i < 100; i++)); do
    ip -n "$nsp" link show "$([[ $kind == ssh ]] && echo tunp || echo wgs$$)" >/dev/null 2>&1 || break
    sleep 0.05
  done
}
target() { [[ $kind == ssh ]] && echo 10.60.0.1 || echo 10.8.0.1; }

# --- the service, its client session on fd 7, its log with a time on every line
start_service() {
  ip netns exec "$nsc" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tarvo-run /run && exec "$0" --console --state-dir "$1"' \
    "$svc" "$work/state-$kind" </dev/null 2>&1 7>&- |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >>"$work/svc-$kind" &
  wait_for_count "$work/svc-$kind" "running in console mode" $((++starts)) 20
  svc_main=$(ip netns pids "$nsc" | while read -r p; do
    if [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$svc" ]]; then echo "$p"; fi
  done | tail -1)
  [[ -n $svc_main ]] || fail "no service process"
  [[ -p "$work/in" ]] || mkfifo "$work/in"
  : >"$work/ctl"
  nsenter --target "$svc_main" --mount "$ctl" session <"$work/in" >>"$work/ctl" 2>&1 &
  ctl_pid=$!
  pids+=("$ctl_pid")
  exec 7>"$work/in"
  send set-logging on
  if [[ $kind == ssh ]]; then
    send get-public-key
    wait_for_line "$work/ctl" "publicKey=" 10
    sed -n 's/.*publicKey=//p' "$work/ctl" | tail -1 >"$work/authorized"
  fi
}
send() { echo "$*" >&7; }
apply() {
  if [[ $kind == ssh ]]; then
    [[ -f "$work/hostkey.pub" ]] || wait_for_line "$work/peer.log" "listening on" 20
    send "apply-ssh --generation 1 provider=ssh endpoint=$server:2222" \
      "hostKey=\"$(cut -d' ' -f1,2 "$work/hostkey.pub")\" clientVirtualIp=10.77.0.2" \
      "proxyCidrs=10.60.0.0/24,10.97.0.0/16"
  else
    send apply-wireguard --generation 1 --private-key-file "$work/client.key" \
      "peerPublicKey=$(wg pubkey <"$work/wgpeer.key") endpointIp=$endpoint endpointPort=51820" \
      "clientAddress=10.8.0.2/32 serviceVirtualIp=10.8.0.1 mtu=1380" \
      "allowedIps=10.8.0.0/24,172.30.0.0/16 persistentKeepalive=5"
  fi
  send "wait connected 60000"
}
sample() {  # sample: "RSS_KIB FDS THREADS" of the service
  printf '%s %s %s' "$(awk '/^VmRSS/ {print $2}' "/proc/$svc_main/status")" \
    "$(ls "/proc/$svc_main/fd" | wc -l)" "$(awk '/^Threads/ {print $2}' "/proc/$svc_main/status")"
}

# First time at or after T (epoch seconds) of a log line matching the awk pattern, or "".
first_state_after() {  # first_state_after T PATTERN
  awk -v t="$1" -v pattern="$2" '$1 >= t && $0 ~ pattern { print $1; exit }' "$work/svc-$kind"
}
first_ok_after() {
  awk -v t="$1" '$1 >= t && $2 == "ok" { print $1; exit }' "$work/traffic-$kind"
}
# wait_recovered T: until "connected" (when the state left it) and a confirmed block after T.
wait_recovered() {
  local deadline=$((SECONDS + recover_bound))
  while ((SECONDS < deadline)); do
    if [[ -n $(first_ok_after "$1") ]] &&
      { [[ -z $(first_state_after "$fault_start" "state -> (reconnecting|connecting|stopping|stopped|error)") ]] ||
        [[ -n $(first_state_after "$1" "state -> connected") ]]; }; then
      return 0
    fi
    sleep 0.5
  done
}

rows=()
verdict=0
# record NAME: one row of the table from the fault's times.
record() {
  local left leave back reconnect ok resume status=ok
  left=$(first_state_after "$fault_start" "state -> (reconnecting|connecting|stopping|stopped|error)")
  if [[ -n $left ]] && awk -v a="$left" -v b="$fault_end" 'BEGIN { exit !(a <= b + '"$recover_bound"') }'; then
    leave=$(sub "$left" "$fault_start")
    back=$(first_state_after "$fault_end" "state -> connected")
    reconnect=$([[ -n $back ]] && sub "$back" "$fault_end" || echo never)
  else
    leave="stayed"
    reconnect="-"
  fi
  ok=$(first_ok_after "$fault_end")
  resume=$([[ -n $ok ]] && sub "$ok" "$fault_end" || echo never)
  for v in "$reconnect" "$resume"; do
    if [[ $v == never ]] || { [[ $v != - ]] && awk -v v="$v" 'BEGIN { exit !(v > '"$recover_bound"') }'; }; then
      status=FAIL
    fi
  done
  [[ $status == ok ]] || verdict=1
  rows+=("$(printf '| %-9s | %-13s | %8s | %12s | %14s | %-4s |' "$kind" "$1" "$leave" "$reconnect" "$resume" "$status")")
}

soak_tunnel() {
  kind=$1
  starts=0
  : >"$work/svc-$kind"
  : >"$work/traffic-$kind"
  rm -f "$work/stop"
  setup_network
  routes_before=$(ip -n "$nsc" route show table all)
  links_before=$(ip -n "$nsc" -o link show | awk -F': ' '{print $2}')
  start_server
  start_service
  apply
  wait_for_line "$work/ctl" "stateChanged state=connected" 60
  ip netns exec "$nsp" python3 "$traffic" serve "$(target)" 5001 >>"$work/traffic-server.log" 2>&1 7>&- &
  pids+=($!)
  sleep 0.5
  ip netns exec "$nsc" python3 "$traffic" send "$(target)" 5001 "$work/traffic-$kind" "$work/stop" \
    >>"$work/traffic-client.log" 2>&1 7>&- &
  sender=$!
  pids+=("$sender")
  t0=$SECONDS
  wait_for_line "$work/traffic-$kind" " ok " 30
  first_sample=$(sample)

  at_slot() { local due=$((t0 + $1 * slot)); while ((SECONDS < due)); do sleep 0.5; done; }

  at_slot 1
  fault_start=$(now)
  kill_server
  start_server
  fault_end=$(now)
  wait_recovered "$fault_end"
  record server-kill

  at_slot 2
  fault_start=$(now)
  kill -STOP "$server_pid"
  sleep "$long"
  kill -CONT "$server_pid"
  fault_end=$(now)
  wait_recovered "$fault_end"
  record server-stop

  at_slot 3
  fault_start=$(now)
  ip -n "$nsc" link set ua down
  sleep 3
  ip -n "$nsc" link set ua up
  ip -n "$nsc" route replace default via ${gateways[0]} dev ua
  fault_end=$(now)
  wait_recovered "$fault_end"
  record link-down

  at_slot 4
  fault_start=$(now)
  ip -n "$nsc" route replace default via ${gateways[1]} dev ua
  fault_end=$(now)
  wait_recovered "$fault_end"
  record gateway

  at_slot 5
  fault_start=$(now)
  impair_on 5 200
  sleep "$long"
  impair_off
  fault_end=$(now)
  wait_recovered "$fault_end"
  record loss-jitter

  at_slot 6
  last_sample=$(sample)
  fault_start=$(now)
  exec 7>&-  # the client goes: the service stops the tunnel and ends
  wait "$ctl_pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do [[ -d /proc/$svc_main ]] || break; sleep 0.1; done
  [[ ! -d /proc/$svc_main ]] || fail "$kind: the service did not end after its client left"
  start_service
  apply
  fault_end=$(now)
  wait_recovered "$fault_end"
  record client-leaves

  # The rest of the run under traffic, then a user stop.
  while ((SECONDS < t0 + run_seconds)); do sleep 1; done
  touch "$work/stop"
  wait "$sender" 2>/dev/null || true
  send stop --reason user
  exec 7>&-
  wait "$ctl_pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do [[ -d /proc/$svc_main ]] || break; sleep 0.1; done
  local left=""
  [[ -d /proc/$svc_main ]] && left+="the service process; "
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  ip -n "$nsc" route replace default via ${gateways[0]} dev ua
  [[ $(ip -n "$nsc" route show table all) == "$routes_before" ]] ||
    left+="routes: $(diff <(echo "$routes_before") <(ip -n "$nsc" route show table all) | grep '^>' | tr '\n' ' '); "
  [[ $(ip -n "$nsc" -o link show | awk -F': ' '{print $2}') == "$links_before" ]] || left+="links; "
  [[ $(grep -c '^route\|^nrpt' "$work/state-$kind/changes.journal") == 0 ]] || left+="journal entries; "
  ip netns pids "$nsc" | grep -q . && left+="processes in the namespace; "

  local confirmed corrupt lost retries
  confirmed=$(awk '$2 == "ok" { n++; b += $3 } END { printf "%d blocks, %.1f MiB", n, b / 1048576 }' "$work/traffic-$kind")
  corrupt=$(awk '$2 ~ /^corrupt/ { b += $3 } END { print b + 0 }' "$work/traffic-$kind")
  lost=$(awk '$2 == "lost" { b += $3 } END { print b + 0 }' "$work/traffic-$kind")
  retries=$(awk '$2 == "retry" { n++ } END { print n + 0 }' "$work/traffic-$kind")
  read -r rss1 fd1 th1 <<<"$first_sample"
  read -r rss2 fd2 th2 <<<"$last_sample"
  local growth=ok
  if ((rss2 - rss1 > rss_bound_kib || fd2 - fd1 > fd_bound || th2 - th1 > thread_bound)); then
    growth=FAIL
  fi
  ((corrupt == 0 && lost == 0)) || verdict=1
  [[ $growth == ok && -z $left ]] || verdict=1
  summaries+=("$kind: traffic $confirmed confirmed, $retries retries; corrupted bytes $corrupt, lost bytes $lost
  $kind: service RSS ${rss1}→${rss2} KiB, fds $fd1→$fd2, threads $th1→$th2 (after connecting → before the client left): $growth
  $kind: left after the final stop: ${left:-nothing}")
  teardown_network
}

umask 077
wg genkey >"$work/wgpeer.key"
wg genkey >"$work/client.key"
umask 022
summaries=()
echo "soak: ${minutes} min per tunnel, faults every ${slot} s, long faults ${long} s, recovery bound ${recover_bound} s"
soak_tunnel ssh
soak_tunnel wireguard

echo
echo "| tunnel    | fault         | leave s  | reconnect s  | traffic back s | ok   |"
echo "|-----------|---------------|----------|--------------|----------------|------|"
printf '%s\n' "${rows[@]}"
echo
printf '%s\n' "${summaries[@]}"
echo
if ((verdict == 0)); then
  echo "verdict: PASS (every fault recovered within ${recover_bound} s, no byte corrupted or lost, flat resources, nothing left)"
else
  echo "verdict: FAIL"
fi
exit "$verdict"
