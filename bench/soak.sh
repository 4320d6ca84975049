#!/usr/bin/env bash
# Fault soak: each tunnel (SSH, then WireGuard) under steady checksummed traffic for MINUTES
# (default 10) while the faults a laptop meets arrive one after another:
#   server-kill     the server process killed and started again
#   server-stop     the server process stopped (SIGSTOP), longer than SSH's 30 s keepalive
#                   bound in every run, then continued
#   link-down       the physical link down for 3 s, then up (its default route put back as DHCP
#                   would); the endpoint lies behind the gateway
#   loss-jitter     5 % loss and 0-200 ms of jitter between client and server (in the gateway
#                   router, by tests/link_impair.py: this kernel has no netem)
#   gateway         the gateway router goes away for good and the LAN's second router takes
#                   over (the default route moves to it)
#   dataplane-kill  the service's data plane process (wireguard-go) killed; WireGuard only
#   client-leaves   the service's client goes (the service stops the tunnel and ends), then
#                   comes back: the service is started again and the configuration applied
# Network (tests/lib.sh two_router_lan): the client on a LAN with two routers, the servers
# beyond them. For each fault: seconds from the fault to the state leaving "connected" (when it
# did), from the fault's end to "connected" again and to the first confirmed block of traffic,
# and the seconds the state said "connected" while no block got through. For each tunnel:
# blocks confirmed, retried, corrupted, missing and lost, the memory, descriptors and threads of
# every service process over the whole run, and anything left after the final stop. Prints a
# table and a verdict; exits 1 when a fault is not recovered within the retry schedule's bound,
# the state said "connected" over a dead tunnel for longer than its engine's bound, a block is
# corrupted, missing or lost, a count grows beyond its bound, or something is left behind.
#
# usage (root): bench/soak.sh BUILD [MINUTES]     BUILD: a native build folder
# Faults are spread over the run; short runs stretch as far as the faults need (a 2-minute
# run takes about 2.5 minutes per tunnel).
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
# How long each engine may say "connected" over a tunnel that carries nothing: the SSH
# session's keepalive bound (30 s), WireGuard's silent-server bound (180 s + two keepalive
# intervals of 15 s), each with 10 s for the checks' periods and the traffic's own timeouts
# (a block waits up to 5 s for its answer, then half a second, then up to 3 s to connect).
truth_bound_ssh=40
truth_bound_wireguard=220
# No confirmed block for this long counts as a tunnel that does not carry (blocks come about
# 20 a second; a retried one waits half a second).
gap=2
# Growth allowed over one service process's life, after its tunnel first connected.
rss_bound_kib=8192
fd_bound=4
thread_bound=2

run_seconds=$((minutes * 60))
slot=$((run_seconds / 8))
long=$((slot < 60 ? slot * 2 / 3 : 60))  # the loss and jitter: "a minute", shorter in short runs
long=$((long < 5 ? 5 : long))
stop_len=$((long > 45 ? long : 45))  # past the SSH keepalive bound in every run

work=$(mktemp -d)
t=$$
nsc=tarvo-sc-$t
nss=tarvo-ss-$t
nsa=tarvo-sa-$t
nsb=tarvo-sb-$t
nsp=tarvo-sp-$t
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

setup_network() {
  two_router_lan "$nsc" "$nss" "$nsa" "$nsb" "$nsp" "$t"
  ip -n "$nsp" addr add $server/32 dev lo
  ip -n "$nsp" addr add $endpoint/32 dev lo
  # Impaired packets come back on another device than their route names: no reverse-path check.
  ip netns exec "$nsa" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip -n "$nsa" route add default via 10.98.1.2 dev ua$t table 100
  ip -n "$nsa" route add 10.99.0.0/24 dev la$t table 100
  gateway=${gateways[0]}
}
teardown_network() {
  local ns
  for ns in "$nsc" "$nss" "$nsa" "$nsb" "$nsp"; do ip netns del "$ns" 2>/dev/null || true; done
}
# impair_on LOSS JITTER_MS / impair_off: both directions through the impairing program, in the
# gateway router.
impair_on() {
  # Emptied here: the background job's own redirection may come after the wait below.
  : >"$work/impair.log"
  ip netns exec "$nsa" python3 "$root/tests/link_impair.py" imi$t imo$t --loss "$1" --jitter "$2" \
    >>"$work/impair.log" 2>&1 7>&- &
  impair_pid=$!
  pids+=("$impair_pid")
  wait_for_line "$work/impair.log" ready 10
  ip -n "$nsa" link set imi$t up
  ip -n "$nsa" link set imo$t up
  ip -n "$nsa" rule add iif imo$t lookup 100 pref 100
  for to in $server/32 $endpoint/32 10.99.0.2/32; do ip -n "$nsa" route replace $to dev imi$t; done
}
impair_off() {
  for to in $server/32 $endpoint/32 10.99.0.2/32; do ip -n "$nsa" route del $to; done
  ip -n "$nsa" rule del pref 100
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
    ip netns exec "$nsp" env WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f wgs$t \
      >>"$work/peer.log" 2>&1 7>&- &
    server_pid=$!
    for ((i = 0; i < 200; i++)); do
      ip -n "$nsp" link show wgs$t >/dev/null 2>&1 && [[ -S /var/run/wireguard/wgs$t.sock ]] && break
      sleep 0.05
    done
    ip netns exec "$nsp" wg set wgs$t private-key "$work/wgpeer.key" listen-port 51820 \
      peer "$(wg pubkey <"$work/client.key")" allowed-ips 10.8.0.2/32
    ip -n "$nsp" addr add 10.8.0.1/24 dev wgs$t
    ip -n "$nsp" link set wgs$t up
  fi
  pids+=("$server_pid")
}
kill_server() {
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  [[ $kind == wireguard ]] && rm -f "/var/run/wireguard/wgs$t.sock"
  for ((i = 0; i < 100; i++)); do
    ip -n "$nsp" link show "$([[ $kind == ssh ]] && echo tunp || echo wgs$t)" >/dev/null 2>&1 || break
    sleep 0.05
  done
}
target() { [[ $kind == ssh ]] && echo 10.60.0.1 || echo 10.8.0.1; }

# --- the service, its client session on fd 7, its log with a time on every line
service_pid() {
  ip netns pids "$nsc" | while read -r p; do
    if [[ $(readlink "/proc/$p/exe" 2>/dev/null) == "$svc" ]]; then echo "$p"; fi
  done | tail -1
}
start_service() {
  ip netns exec "$nsc" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tarvo-run /run && exec "$0" --console --state-dir "$1"' \
    "$svc" "$work/state-$kind" </dev/null 2>&1 7>&- |
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >>"$work/svc-$kind" &
  wait_for_count "$work/svc-$kind" "running in console mode" $((++starts)) 20
  svc_main=$(service_pid)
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
# The memory, descriptors and threads of whichever service process runs, every second, until
# the stop file exists: "TIME PID RSS_KIB FDS THREADS".
sample_loop() {
  local p
  while [[ ! -e "$work/stop-sampling" ]]; do
    p=$(service_pid)
    if [[ -n $p ]]; then
      printf '%s %s %s %s %s\n' "$EPOCHREALTIME" "$p" \
        "$(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null)" \
        "$(ls "/proc/$p/fd" 2>/dev/null | wc -l)" \
        "$(awk '/^Threads/ {print $2}' "/proc/$p/status" 2>/dev/null)"
    fi
    sleep 1
  done >>"$work/samples-$kind"
}

# First time at or after T (epoch seconds) of a log line matching the awk pattern, or "".
first_state_after() {  # first_state_after T PATTERN
  awk -v t="$1" -v pattern="$2" '$1 >= t && $0 ~ pattern { print $1; exit }' "$work/svc-$kind"
}
first_ok_after() {
  awk -v t="$1" '$1 >= t && $2 == "ok" { print $1; exit }' "$work/traffic-$kind"
}
left_pattern="state -> (reconnecting|connecting|failed|stopping|stopped)"
# wait_recovered T: until "connected" (when the state left it) and a confirmed block after T.
wait_recovered() {
  local deadline=$((SECONDS + recover_bound))
  while ((SECONDS < deadline)); do
    if [[ -n $(first_ok_after "$1") ]] && [[ $(state_at "$(now)") == connected ]]; then
      return 0
    fi
    sleep 0.5
  done
}
# The state at time T: the last "state -> X" before it.
state_at() {
  awk -v t="$1" '$1 <= t && / state -> / { for (i = 2; i < NF; i++) if ($i == "->") s = $(i + 1) }
    END { print s }' "$work/svc-$kind"
}
# untruth FROM UNTIL: seconds in [FROM, UNTIL] that lie in a stretch of $gap s or more without a
# confirmed block while the state was "connected".
untruth() {
  awk -v from="$1" -v until="$2" -v gap="$gap" '
    FILENAME == ARGV[1] && / state -> / {
      for (i = 2; i < NF; i++) if ($i == "->") { st[++n] = $1; sv[n] = $(i + 1) }
      next
    }
    FILENAME == ARGV[2] && $2 == "ok" { ok[++m] = $1 }
    function connected_in(a, b,   i, s, e, total, state, last) {
      # Integrates [state == connected] over [a, b].
      total = 0; state = ""; last = a
      for (i = 1; i <= n; i++) {
        if (st[i] <= a) { state = sv[i]; continue }
        if (st[i] >= b) break
        if (state == "connected") total += st[i] - last
        last = st[i]; state = sv[i]
      }
      if (state == "connected") total += b - last
      return total
    }
    END {
      prev = from
      for (j = 1; j <= m; j++) {
        if (ok[j] < from) continue
        if (ok[j] > until) break
        if (ok[j] - prev >= gap) wrong += connected_in(prev, ok[j])
        prev = ok[j]
      }
      if (until - prev >= gap) wrong += connected_in(prev, until)
      printf "%.1f", wrong
    }' "$work/svc-$kind" "$work/traffic-$kind"
}

rows=()
verdict=0
# record NAME: one row of the table from the fault's times.
record() {
  local left leave back reconnect ok resume wrong until bound status=ok blocks
  left=$(first_state_after "$fault_start" "$left_pattern")
  ok=$(first_ok_after "$fault_end")
  if [[ -n $left ]] && awk -v a="$left" -v b="$fault_end" 'BEGIN { exit !(a <= b + '"$recover_bound"') }'; then
    leave=$(sub "$left" "$fault_start")
    back=$(first_state_after "$left" "state -> connected")
    reconnect=$([[ -n $back ]] && sub "$back" "$fault_end" || echo never)
  else
    leave="stayed"
    reconnect="-"
  fi
  resume=$([[ -n $ok ]] && sub "$ok" "$fault_end" || echo never)
  for v in "$reconnect" "$resume"; do
    if [[ $v == never ]] || { [[ $v != - ]] && awk -v v="$v" 'BEGIN { exit !(v > '"$recover_bound"') }'; }; then
      status=FAIL
    fi
  done
  # What the state said while nothing got through, up to the first block after the fault.
  until=${ok:-$(now)}
  wrong=$(untruth "$fault_start" "$until")
  bound=$([[ $kind == ssh ]] && echo $truth_bound_ssh || echo $truth_bound_wireguard)
  awk -v w="$wrong" -v b="$bound" 'BEGIN { exit !(w > b) }' && status=FAIL
  [[ $(state_at "$(now)") == connected ]] || status=FAIL
  # The tunnel's own server is reached over the current gateway, not through the tunnel or a
  # gateway that is gone (traffic can limp on without it, through a loop or a stale path).
  local server_ip route
  server_ip=$([[ $kind == ssh ]] && echo $server || echo $endpoint)
  route=$(ip -n "$nsc" route get "$server_ip" | head -1)
  if [[ $route != *"via $gateway dev lc$t"* ]]; then
    status=FAIL
    notes+=("$kind $1: the server's route is \"$route\", not via $gateway")
  fi
  # Every block from the fault on: none corrupted or missing.
  blocks=$(awk -v a="$fault_start" '$1 >= a && ($2 ~ /^corrupt/ || $2 == "gap") { n++ } END { print n + 0 }' \
    "$work/traffic-$kind")
  ((blocks == 0)) || status=FAIL
  [[ $status == ok ]] || verdict=1
  rows+=("$(printf '| %-9s | %-14s | %8s | %12s | %14s | %15s | %-4s |' "$kind" "$1" "$leave" \
    "$reconnect" "$resume" "$wrong" "$status")")
}

soak_tunnel() {
  kind=$1
  starts=0
  : >"$work/svc-$kind"
  : >"$work/traffic-$kind"
  : >"$work/samples-$kind"
  rm -f "$work/stop" "$work/stop-sampling"
  setup_network
  routes_before=$(ip -n "$nsc" route show table all | grep -v '^default')
  links_before=$(ip -n "$nsc" -o link show | awk -F': ' '{print $2}')
  start_server
  sample_loop 7>&- &
  sampler=$!
  pids+=("$sampler")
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

  # Each fault at its place in the run, but never before the last one has settled.
  local next=0
  fault() {
    local due=$((t0 + $1 * slot))
    ((due > next)) || due=$next
    while ((SECONDS < due)); do sleep 0.5; done
    fault_start=$(now)
  }
  settle() {
    fault_end=$(now)
    wait_recovered "$fault_end"
    record "$1"
    next=$((SECONDS + 3))
  }

  fault 1
  kill_server
  start_server
  settle server-kill

  fault 2
  kill -STOP "$server_pid"
  sleep "$stop_len"
  kill -CONT "$server_pid"
  settle server-stop

  fault 3
  ip -n "$nsc" link set lc$t down
  sleep 3
  ip -n "$nsc" link set lc$t up
  ip -n "$nsc" route replace default via "$gateway"
  settle link-down

  fault 4
  impair_on 5 200
  sleep "$long"
  impair_off
  settle loss-jitter

  fault 5
  lan_router "$nsa" a "$t" off
  gateway=${gateways[1]}
  ip -n "$nsc" route replace default via "$gateway"
  settle gateway

  if [[ $kind == wireguard ]]; then
    fault 6
    local wg_pid
    wg_pid=$(ip netns pids "$nsc" | while read -r p; do
      if [[ $(cat "/proc/$p/comm" 2>/dev/null) == wireguard-go ]]; then echo "$p"; fi
    done | head -1)
    [[ -n $wg_pid ]] || fail "no wireguard-go in the client namespace"
    kill -KILL "$wg_pid"
    settle dataplane-kill
  fi

  fault 7
  exec 7>&-  # the client goes: the service stops the tunnel and ends
  wait "$ctl_pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do [[ -d /proc/$svc_main ]] || break; sleep 0.1; done
  [[ ! -d /proc/$svc_main ]] || fail "$kind: the service did not end after its client left"
  start_service
  apply
  settle client-leaves

  # The rest of the run under traffic, then a user stop.
  while ((SECONDS < t0 + run_seconds)); do sleep 1; done
  touch "$work/stop"
  wait "$sender" 2>/dev/null || true
  send stop --reason user
  exec 7>&-
  wait "$ctl_pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do [[ -d /proc/$svc_main ]] || break; sleep 0.1; done
  touch "$work/stop-sampling"
  wait "$sampler" 2>/dev/null || true
  local left=""
  [[ -d /proc/$svc_main ]] && left+="the service process; "
  kill -KILL "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  [[ $(ip -n "$nsc" route show table all | grep -v '^default') == "$routes_before" ]] ||
    left+="routes: $(diff <(echo "$routes_before") <(ip -n "$nsc" route show table all | grep -v '^default') | grep '^>' | tr '\n' ' '); "
  [[ $(ip -n "$nsc" -o link show | awk -F': ' '{print $2}') == "$links_before" ]] || left+="links; "
  [[ $(grep -c '^route\|^nrpt' "$work/state-$kind/changes.journal") == 0 ]] || left+="journal entries; "
  ip netns pids "$nsc" | grep -q . && left+="processes in the namespace; "

  local confirmed corrupt gaps lost retries growth
  confirmed=$(awk '$2 == "ok" { n++; b += $3 } END { printf "%d blocks, %.1f MiB", n, b / 1048576 }' "$work/traffic-$kind")
  corrupt=$(awk '$2 ~ /^corrupt/ { b += $3 } END { print b + 0 }' "$work/traffic-$kind")
  gaps=$(awk '$2 == "gap" { n++ } END { print n + 0 }' "$work/traffic-$kind")
  lost=$(awk '$2 == "lost" { b += $3 } END { print b + 0 }' "$work/traffic-$kind")
  retries=$(awk '$2 == "retry" { n++ } END { print n + 0 }' "$work/traffic-$kind")
  # Per service process: its first sample once its tunnel was connected against its last one.
  growth=$(awk -v rb=$rss_bound_kib -v fb=$fd_bound -v tb=$thread_bound '
    FILENAME == ARGV[1] {
      if (/ state -> connected/) conn[++nc] = $1
      next
    }
    $3 == "" || $5 == "" { next }
    {
      if (!($2 in begin)) {
        order[++np] = $2; begin[$2] = $1
      }
      if (!($2 in first)) {
        ok = 0
        for (i = 1; i <= nc; i++) if (conn[i] >= begin[$2] && conn[i] + 2 <= $1) ok = 1
        if (!ok) next
        first[$2] = $3 " " $4 " " $5
      }
      last[$2] = $3 " " $4 " " $5; n[$2]++
    }
    END {
      bad = 0
      for (i = 1; i <= np; i++) {
        p = order[i]
        if (!(p in first)) continue
        split(first[p], f, " "); split(last[p], l, " ")
        mark = (l[1] - f[1] > rb || l[2] - f[2] > fb || l[3] - f[3] > tb) ? "FAIL" : "ok"
        if (mark == "FAIL") bad = 1
        printf "pid %s: RSS %s→%s KiB, fds %s→%s, threads %s→%s over %d samples: %s; ", p, f[1], l[1], f[2], l[2], f[3], l[3], n[p], mark
      }
      if (bad) printf "FAIL"
    }' "$work/svc-$kind" "$work/samples-$kind")
  ((corrupt == 0 && gaps == 0 && lost == 0)) || verdict=1
  [[ $growth != *FAIL && -n $growth && -z $left ]] || verdict=1
  summaries+=("$kind: traffic $confirmed confirmed, $retries retries; corrupted bytes $corrupt, missing blocks $gaps, lost bytes $lost
  $kind: service processes (first sample after connecting → last): ${growth:-no samples}
  $kind: left after the final stop: ${left:-nothing}")
  teardown_network
}

umask 077
wg genkey >"$work/wgpeer.key"
wg genkey >"$work/client.key"
umask 022
summaries=()
notes=()
echo "soak: ${minutes} min per tunnel, faults every ${slot} s or once the last has settled," \
  "server stop ${stop_len} s, loss and jitter ${long} s, recovery bound ${recover_bound} s," \
  "connected over a dead tunnel at most ${truth_bound_ssh} s (ssh) / ${truth_bound_wireguard} s (wireguard)"
soak_tunnel ssh
soak_tunnel wireguard

echo
echo "| tunnel    | fault          | leave s  | reconnect s  | traffic back s | untrue state s  | ok   |"
echo "|-----------|----------------|----------|--------------|----------------|-----------------|------|"
printf '%s\n' "${rows[@]}"
echo
((${#notes[@]} == 0)) || { printf '%s\n' "${notes[@]}"; echo; }
printf '%s\n' "${summaries[@]}"
echo
if ((verdict == 0)); then
  echo "verdict: PASS (every fault recovered within ${recover_bound} s, the state truthful within its engine's bound, no block corrupted, missing or lost, flat resources, nothing left)"
else
  echo "verdict: FAIL"
fi
exit "$verdict"
