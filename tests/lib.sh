# Shared helpers for the integration test scripts.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_eq NAME ACTUAL EXPECTED
expect_eq() {
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL: %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$3" "$2" >&2
    exit 1
  fi
  echo "ok: $1"
}

# wait_for_line FILE TEXT SECONDS: waits until FILE holds a line containing TEXT.
wait_for_line() {
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line '$2' in $1 within $3 s: $(cat "$1" 2>/dev/null)"
}

# wait_for_count FILE TEXT N SECONDS: waits until FILE holds at least N lines containing TEXT.
wait_for_count() {
  local deadline=$((SECONDS + $4))
  while ((SECONDS < deadline)); do
    (($(grep -cF -- "$2" "$1" 2>/dev/null || true) >= $3)) && return 0
    sleep 0.05
  done
  fail "fewer than $3 lines '$2' in $1 within $4 s: $(cat "$1" 2>/dev/null)"
}

# The helpers below expect $work (a scratch folder) and keep the service's pid in $svc_pid.

# capture COMMAND...: "stdout|stderr|rc=N", carriage returns removed; stdin from $stdin.
capture() {
  local rc
  set +e
  "$@" >"$work/o" 2>"$work/e" <"${stdin:-/dev/null}"; rc=$?
  set -e
  printf '%s|%s|rc=%s' "$(tr -d '\r' <"$work/o")" "$(tr -d '\r' <"$work/e")" "$rc"
}

# start_service COMMAND...: runs the service program in console mode, output in $work/svc.
start_service() {
  # Emptied here, not by the background job's own redirection: that one runs later, so the wait
  # below could still read the previous run's banner.
  : >"$work/svc"
  "$@" --console >>"$work/svc" 2>&1 </dev/null &
  svc_pid=$!
  wait_for_line "$work/svc" "running in console mode" 60
}

# wait_service RC NAME: the console service ends by itself with that exit code.
wait_service() {
  local rc
  set +e
  wait "$svc_pid"; rc=$?
  set -e
  svc_pid=
  expect_eq "$2" "rc=$rc" "rc=$1"
}

# add_namespace NS: a new network namespace with loopback up and IPv6 off (new TUN devices would
# otherwise send router solicitations through the tunnel).
add_namespace() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  ip netns exec "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
}

# veth_pair NSP DEVP NSC DEVC PREFIX: new namespaces NSP and NSC joined by a veth pair, DEVP in
# NSP at PREFIX.1/24 and DEVC in NSC at PREFIX.2/24, both up.
veth_pair() {
  local nsp=$1 devp=$2 nsc=$3 devc=$4 prefix=$5
  add_namespace "$nsp"
  add_namespace "$nsc"
  ip link add "$devp" netns "$nsp" type veth peer name "$devc" netns "$nsc"
  ip -n "$nsp" addr add "$prefix.1/24" dev "$devp"
  ip -n "$nsc" addr add "$prefix.2/24" dev "$devc"
  ip -n "$nsp" link set "$devp" up
  ip -n "$nsc" link set "$devc" up
}

# two_router_lan NSC NSS NSA NSB NSP TAG: a client namespace NSC whose link lc$TAG
# (10.99.0.2/24) sits on a LAN (a bridge in NSS) with two routers, NSA at 10.99.0.1 and NSB at
# 10.99.0.254, each with an uplink to the server namespace NSP (10.98.1.0/24 and 10.98.2.0/24).
# The client's default route goes through NSA; the server side reaches the LAN through NSA's
# uplink, or NSB's while NSA's has no carrier. All five namespaces are made here.
two_router_lan() {
  local nsc=$1 nss=$2 nsa=$3 nsb=$4 nsp=$5 tag=$6 ns r
  for ns in "$nsc" "$nss" "$nsa" "$nsb" "$nsp"; do add_namespace "$ns"; done
  ip netns exec "$nsp" sysctl -qw net.ipv4.conf.all.ignore_routes_with_linkdown=1 \
    net.ipv4.conf.default.ignore_routes_with_linkdown=1
  ip -n "$nss" link add lan$tag type bridge
  ip -n "$nss" link set lan$tag up
  ip link add lc$tag netns "$nsc" type veth peer name pc$tag netns "$nss"
  ip -n "$nss" link set pc$tag master lan$tag up
  ip -n "$nsc" addr add 10.99.0.2/24 dev lc$tag
  ip -n "$nsc" link set lc$tag up
  for r in "a:$nsa:10.99.0.1:1:10" "b:$nsb:10.99.0.254:2:20"; do
    IFS=: read -r name ns address net metric <<<"$r"
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
    ip link add l$name$tag netns "$ns" type veth peer name p$name$tag netns "$nss"
    ip -n "$nss" link set p$name$tag master lan$tag up
    ip -n "$ns" addr add "$address/24" dev l$name$tag
    ip -n "$ns" link set l$name$tag up
    ip link add u$name$tag netns "$ns" type veth peer name s$name$tag netns "$nsp"
    ip -n "$ns" addr add "10.98.$net.1/24" dev u$name$tag
    ip -n "$nsp" addr add "10.98.$net.2/24" dev s$name$tag
    ip -n "$ns" link set u$name$tag up
    ip -n "$nsp" link set s$name$tag up
    ip -n "$ns" route add default via "10.98.$net.2"
    ip -n "$nsp" route add 10.99.0.0/24 via "10.98.$net.1" metric "$metric"
  done
  ip -n "$nsc" route add default via 10.99.0.1
}

# lan_router NS NAME TAG off|on: router NAME (a or b) of two_router_lan in namespace NS leaves
# the network (its LAN link and its uplink down: no answer to the client, and the server side
# routes around it) or comes back.
lan_router() {
  local state=down net=1
  [[ $4 == on ]] && state=up
  [[ $2 == b ]] && net=2
  ip -n "$1" link set "l$2$3" "$state"
  ip -n "$1" link set "u$2$3" "$state"
  # Its own way on went with the link.
  [[ $state == down ]] || ip -n "$1" route replace default via "10.98.$net.2"
}

# wan_link NSC NSR NSP PREFIX RATE DELAY_MS: a WAN from client namespace NSC through router
# namespace NSR to server namespace NSP, each namespace made here. The client is PREFIX.1.2/24,
# the server PREFIX.0.1/24, each with a route to the other's network through the router. In
# the router every packet, each way, is held DELAY_MS by tests/link_impair.py (this kernel has
# no netem) and then leaves through a token bucket of RATE (tc units, e.g. 50mbit) whose queue
# holds one round trip's worth, the classic size of a bottleneck's buffer. Sets wan_pid (the
# delay program); wan_link_down undoes it all.
wan_link() {
  local nsc=$1 nsr=$2 nsp=$3 prefix=$4 rate=$5 delay=$6 ns
  wan_namespaces=("$nsc" "$nsr" "$nsp")
  for ns in "${wan_namespaces[@]}"; do add_namespace "$ns"; done
  # Delayed packets come back on another device than their route names: no reverse-path check.
  ip netns exec "$nsr" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 \
    net.ipv4.conf.default.rp_filter=0
  ip link add wrc netns "$nsr" type veth peer name wanc netns "$nsc"
  ip link add wrp netns "$nsr" type veth peer name wans netns "$nsp"
  ip -n "$nsr" addr add "$prefix.1.1/24" dev wrc
  ip -n "$nsr" addr add "$prefix.0.254/24" dev wrp
  ip -n "$nsc" addr add "$prefix.1.2/24" dev wanc
  ip -n "$nsp" addr add "$prefix.0.1/24" dev wans
  for ns in "$nsr:wrc" "$nsr:wrp" "$nsc:wanc" "$nsp:wans"; do
    ip -n "${ns%%:*}" link set "${ns#*:}" up
  done
  ip -n "$nsc" route add "$prefix.0.0/24" via "$prefix.1.1"
  ip -n "$nsp" route add "$prefix.1.0/24" via "$prefix.0.254"
  ip netns exec "$nsr" timeout 3600 python3 "$(dirname "${BASH_SOURCE[0]}")/link_impair.py" \
    wdi wdo --delay "$delay" >"$work/wan_link.log" 2>&1 7>&- &
  wan_pid=$!
  wait_for_line "$work/wan_link.log" ready 10
  ip -n "$nsr" link set wdi up
  ip -n "$nsr" link set wdo up
  # Whatever arrives from either side goes into the delay; what comes out of it is routed as usual.
  ip -n "$nsr" route add default dev wdi table 100
  ip -n "$nsr" rule add iif wrc lookup 100 pref 100
  ip -n "$nsr" rule add iif wrp lookup 100 pref 101
  for dev in wrc wrp; do
    ip netns exec "$nsr" tc qdisc replace dev "$dev" root tbf rate "$rate" burst 32kbit \
      latency "$((2 * delay))ms" || fail "cannot shape $dev in $nsr"
  done
}

# wan_link_down: ends the delay program and deletes wan_link's namespaces.
wan_link_down() {
  local ns
  if [[ -n "${wan_pid:-}" ]]; then
    kill "$wan_pid" 2>/dev/null || true
    wait "$wan_pid" 2>/dev/null || true
    wan_pid=
  fi
  for ns in ${wan_namespaces[@]+"${wan_namespaces[@]}"}; do
    ip netns del "$ns" 2>/dev/null || true
  done
  wan_namespaces=()
}

# cap_send_buffer NS BYTES: TCP send buffers in namespace NS grow to BYTES at most, the size a
# WAN link leaves a sender (the setting belongs to each network namespace).
cap_send_buffer() {
  ip netns exec "$1" sysctl -qw net.ipv4.tcp_wmem="4096 16384 $2"
  expect_eq "tcp_wmem in $1" "$(ip netns exec "$1" sysctl -n net.ipv4.tcp_wmem | tr -s '\t ' ' ')" \
    "4096 16384 $2" >/dev/null
}

# start_service_session NS SVC CTL: the service program SVC in console mode in namespace NS,
# with a /run of its own (so its control socket cannot meet another copy's), output in
# $work/svc; and one tarvoctl (CTL) session for the whole run, output in $work/ctl. The
# service stops the tunnel when its client leaves. The session's input is descriptor 7, which no
# other background process may hold (start those with 7>&-). Sets svc_pid (the timeout around
# the service), svc_main (the service) and ctl_pid.
start_service_session() {
  local ns=$1 svc=$2 ctl=$3 i
  start_service timeout 600 ip netns exec "$ns" unshare --mount --propagation private sh -c \
    'mount -t tmpfs tarvo-run /run && exec "$0" "$@"' "$svc"
  svc_main=$(pgrep -P "$svc_pid")  # timeout's child, the service itself after its execs
  for ((i = 0; i < 200; i++)); do
    nsenter --target "$svc_main" --mount test -S /run/tarvo-tunnel-svc.sock && break
    sleep 0.05
  done
  mkfifo "$work/in"
  nsenter --target "$svc_main" --mount "$ctl" session <"$work/in" >"$work/ctl" 2>&1 &
  ctl_pid=$!
  exec 7>"$work/in"
}

# send LINE: one request into the tarvoctl session.
send() { echo "$*" >&7; }

# await STATE N TEXT SECONDS: the Nth event holding TEXT arrives in time. tarvoctl prints
# events only while it waits for a change to STATE, so it is asked again after each such
# change until TEXT has come.
count() { grep -cF -- "$1" "$work/ctl" || true; }
await() {
  local deadline=$((SECONDS + $4)) seen
  while (($(count "$3") < $2)); do
    seen=$(count "stateChanged state=$1 ")
    ((SECONDS < deadline)) || fail "fewer than $2 events '$3' within $4 s: $(cat "$work/ctl")"
    send "wait $1 $(((deadline - SECONDS + 1) * 1000))"
    while (($(count "stateChanged state=$1 ") == seen)); do
      ((SECONDS < deadline)) || fail "fewer than $2 events '$3' within $4 s: $(cat "$work/ctl")"
      sleep 0.05
    done
  done
  echo "ok: $3 (#$2)"
}

# ssh_peer NS ADDRESS: the SSH test peer ($peer) in NS on ADDRESS:2222, reading the authorised
# key $work/authorized at each attempt, 10.77.0.1 behind its TUN device tunp; its host key is in
# $work/hostkey.pub, its log in $work/peer.log. Sets peer_pid.
ssh_peer() {
  timeout 300 ip netns exec "$1" "$peer" -listen "$2:2222" -host-key "$work/hostkey" \
    -host-key-out "$work/hostkey.pub" -authorized-key "$work/authorized" -tun tunp \
    2>"$work/peer.log" 7>&- &
  peer_pid=$!
  wait_for_line "$work/peer.log" "listening on" 20
  ip -n "$1" addr add 10.77.0.1 peer 10.77.0.2 dev tunp
  ip -n "$1" link set tunp up
}

# wireguard_peer NS IFACE: a wireguard-go peer in NS on IFACE, 10.8.0.1/24, listening on 51820,
# admitting the client key it makes in $work/client.key as 10.8.0.2. Its public key is in
# $work/wgpeer.pub; sets wgpeer_pid.
wireguard_peer() {
  local ns=$1 iface=$2 i
  (
    umask 077
    wg genkey >"$work/wgpeer.key"
    wg pubkey <"$work/wgpeer.key" >"$work/wgpeer.pub"
    wg genkey >"$work/client.key"
  )
  ip netns exec "$ns" env WG_PROCESS_FOREGROUND=1 /usr/bin/wireguard-go -f "$iface" \
    >"$work/wgpeer.log" 2>&1 7>&- &
  wgpeer_pid=$!
  for ((i = 0; i < 100; i++)); do
    ip -n "$ns" link show "$iface" >/dev/null 2>&1 && [[ -S /var/run/wireguard/$iface.sock ]] && break
    sleep 0.05
  done
  ip netns exec "$ns" wg set "$iface" private-key "$work/wgpeer.key" listen-port 51820 \
    peer "$(wg pubkey <"$work/client.key")" allowed-ips 10.8.0.2/32
  ip -n "$ns" addr add 10.8.0.1/24 dev "$iface"
  ip -n "$ns" link set "$iface" up
}

# The helpers below run the service ($svc) in namespace $nsc with the test's own /run
# ($work/run) and state folder ($state), both kept from one run to the next, and one tarvoctl
# ($ctl) session on descriptor 7.

# start_state_service: a run, with logging on and its first state answered.
start_state_service() {
  : >"$work/svc"
  : >"$work/ctl"
  ip netns exec "$nsc" unshare --mount --propagation private sh -c \
    'mount --bind "$1" /run && exec timeout 300 "$0" --console --state-dir "$2"' \
    "$svc" "$work/run" "$state" >"$work/svc" 2>&1 </dev/null 7>&- &
  svc_pid=$!
  wait_for_line "$work/svc" "running in console mode" 20
  svc_main=$(pgrep -P "$svc_pid")
  [[ -p "$work/in" ]] || mkfifo "$work/in"
  nsenter --target "$svc_main" --mount "$ctl" session <"$work/in" >"$work/ctl" 2>&1 &
  ctl_pid=$!
  exec 7>"$work/in"
  # Lines held from the start reach the log when logging is switched on, before its answer.
  send set-logging on
  send get-state
  wait_for_line "$work/ctl" "state=" 10
}

# await_state STATE GENERATION SECONDS
await_state() {
  send "wait $1 $(($3 * 1000))"
  wait_for_line "$work/ctl" "stateChanged state=$1 generation=$2" "$3"
}

# kill_state_service: SIGKILL, nothing of the service's own clean-up runs.
kill_state_service() {
  kill -KILL "$svc_main"
  wait "$svc_pid" 2>/dev/null || true
  exec 7>&-
  wait "$ctl_pid" 2>/dev/null || true
  svc_pid= ctl_pid= svc_main=
}

# stop_state_service GENERATION: a user stop, after which the service ends by itself.
stop_state_service() {
  send stop --reason user
  await_state stopped "$1" 20
  exec 7>&-
  wait "$ctl_pid" 2>/dev/null || true
  ctl_pid=
  wait_service 0 "the service ends after a user stop"
}
