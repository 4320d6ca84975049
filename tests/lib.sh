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

# shape_link NS DEV RATE DELAY: DEV in namespace NS sends at most RATE (tc units, e.g. 50mbit)
# and holds each packet DELAY (e.g. 10ms) before it leaves, as a WAN link does. Shape both ends
# of a veth for a link that is slow both ways. Without netem in the kernel the delay cannot be
# made: the rate alone is set (a token bucket whose queue holds DELAY's worth of data) and a note
# says so.
shape_link() {
  local ns=$1 dev=$2 rate=$3 delay=$4
  if ip netns exec "$ns" tc qdisc replace dev "$dev" root netem delay "$delay" rate "$rate" \
    limit 10000 2>/dev/null; then
    return 0
  fi
  ip netns exec "$ns" tc qdisc replace dev "$dev" root tbf rate "$rate" burst 32kbit \
    latency "$delay" || fail "cannot shape $dev in $ns"
  echo "note: no netem in this kernel: $dev in $ns limited to $rate without the ${delay} delay"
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
