#!/usr/bin/env bash
# The README's run command: both tunnels, two runs at once from one clone, a second Ctrl+C
# during the clean-up, a Ctrl+C during the transfer, a command failing under set -e, and
# tarvoctl ending early. Each run leaves none of its namespaces,
# interfaces or processes behind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
root=$(cd "$here/.." && pwd)
work=$(mktemp -d)
runs=()
cleanup() {
  local p
  for p in "${runs[@]}"; do
    kill -INT -- "-$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# start_run NAME ARGS...: scripts/run in a session of its own (so that a Ctrl+C can be sent to
# its whole process group, as a terminal does), output in $work/NAME; its pid, which names its
# namespaces, in $run_pid.
start_run() {
  local name=$1
  shift
  # A background job starts with SIGINT ignored, which a script cannot trap: restore it.
  setsid env --default-signal=INT "$root/scripts/run" "$@" >"$work/$name" 2>&1 &
  run_pid=$!
  runs+=("$run_pid")
}

# finish_run PID: waits for the run; its exit code in $run_rc.
finish_run() {
  set +e
  wait "$1"
  run_rc=$?
  set -e
}

# nothing_left PID NAME: none of that run's namespaces, links or processes exist.
nothing_left() {
  local p=$1 left
  left=$(
    ip netns list | awk '{print "namespace " $1}' | grep -E " tarvo-run-(client|server)-$p\$" || true
    ip -o link show | awk -F': ' '{print "link " $2}' | grep -E " (trs|trc|wgrun)$p(@|\$)" || true
    # The run is its own session (setsid), and everything it starts stays in it. A process that
    # has ended but is not yet reaped is left out: once the run has gone, its orphans' exit
    # statuses are init's to collect, whenever it does.
    ps -s "$p" -o pid=,stat=,args= | awk '$2 !~ /^Z/ {print "process " $0}' || true
  )
  expect_eq "$2 leaves nothing behind" "$left" ""
}

# 1. Both tunnels, one after the other.
for mode in "" --wireguard; do
  start_run "run$mode" $mode
  finish_run "$run_pid"
  out=$(cat "$work/run$mode")
  echo "$out"
  expect_eq "scripts/run $mode succeeds" "rc=$run_rc" "rc=0"
  for line in "service: hardened, all " "stopped: reason user; the service has ended and left no device or route behind" \
    "cleaned up: namespaces, devices and processes removed"; do
    grep -qF "$line" <<<"$out" || fail "scripts/run $mode printed no '$line'"
  done
  nothing_left "$run_pid" "scripts/run $mode"
done

# 2. Two runs at once from this clone: one builds while the other waits, each keeps its logs in
# a folder of its own, and both work.
start_run a
a=$run_pid
start_run b
b=$run_pid
finish_run "$a"
rc_a=$run_rc
finish_run "$b"
expect_eq "two runs at once both succeed" "a=$rc_a b=$run_rc" "a=0 b=0"
for p in "$a" "$b"; do
  dir=$(ls -d "$root"/build/run/*-"$p"-* 2>/dev/null) || fail "no log folder of run $p"
  expect_eq "run $p's service log is its own" \
    "$(grep -c "running in console mode" "$dir/service.log")" "1"
  expect_eq "run $p's tarvoctl log is its own" \
    "$(grep -c "stateChanged state=connected" "$dir/tarvoctl.log")" "1"
  nothing_left "$p" "run $p of two at once"
done

# 3. Ctrl+C, and again while the clean-up runs: the clean-up still runs to its end.
start_run interrupted
p=$run_pid
wait_for_line "$work/interrupted" "connected" 120
kill -INT -- "-$p"
sleep 0.3
kill -INT -- "-$p" 2>/dev/null || true
sleep 0.3
kill -INT -- "-$p" 2>/dev/null || true
finish_run "$p"
expect_eq "an interrupted run ends with 130" "rc=$run_rc" "rc=130"
grep -qF "scripts/run: cleaned up after the interruption" "$work/interrupted" ||
  fail "the interrupted run did not finish its clean-up: $(cat "$work/interrupted")"
nothing_left "$p" "an interrupted run"

# 3b. Ctrl+C while the transfer runs: the transfer ends with the run, which says it was
# interrupted and where, and claims nothing it did not finish.
start_run transfer
p=$run_pid
deadline=$((SECONDS + 180))
until pgrep -s "$p" -f "tunnel_probe.py source" >/dev/null; do
  ((SECONDS < deadline)) || fail "run $p never started its transfer: $(cat "$work/transfer")"
  sleep 0.02
done
kill -INT -- "-$p"
interrupted_at=$SECONDS
finish_run "$p"
echo "$(cat "$work/transfer")"
expect_eq "a run interrupted during its transfer ends with 130" "rc=$run_rc" "rc=130"
((SECONDS - interrupted_at < 30)) || fail "the run took $((SECONDS - interrupted_at)) s to end after Ctrl+C"
grep -qF "scripts/run: interrupted while: transfer: 32 MiB to 10.60.0.1:5001 through the tunnel" \
  "$work/transfer" || fail "the run did not say it was interrupted during the transfer"
! grep -qE '^\[ *[0-9.]+s\] (transfer|getStats|state):' "$work/transfer" ||
  fail "the interrupted run claimed a transfer: $(cat "$work/transfer")"
grep -qF "scripts/run: cleaned up after the interruption" "$work/transfer" ||
  fail "no clean-up after the interruption: $(cat "$work/transfer")"
nothing_left "$p" "a run interrupted during its transfer"

# 3c. A command that fails without a check of its own (set -e) is named, with the step it
# belongs to and the run's log folder.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho "wg: refused" >&2\nexit 1\n' >"$work/bin/wg"
chmod +x "$work/bin/wg"
PATH="$work/bin:$PATH" start_run failing --wireguard
p=$run_pid
finish_run "$p"
expect_eq "a run whose command failed ends with 1" "rc=$run_rc" "rc=1"
grep -qF "scripts/run: failed while: service: hardened" "$work/failing" ||
  fail "the failure names no step: $(cat "$work/failing")"
grep -qE "the command 'wg genkey.*' \(line [0-9]+\) ended with status 1" "$work/failing" ||
  fail "the failure names no command: $(cat "$work/failing")"
grep -qF "$(ls -d "$root"/build/run/*-"$p"-*)/service.log" "$work/failing" ||
  fail "the failure names no log folder: $(cat "$work/failing")"
grep -qF "scripts/run: cleaned up after the failure" "$work/failing" ||
  fail "no clean-up after the failure: $(cat "$work/failing")"
nothing_left "$p" "a run whose command failed"

# 4. tarvoctl ending early is a failure with its message, not a silent exit.
start_run early
p=$run_pid
wait_for_line "$work/early" "connected" 120
ctl=$(pgrep -P "$p" -x tarvoctl) || fail "no tarvoctl under run $p"
kill "$ctl"
finish_run "$p"
expect_eq "a run whose tarvoctl ended fails" "rc=$run_rc" "rc=1"
grep -qF "scripts/run: failed while:" "$work/early" || fail "no 'failed while' line: $(cat "$work/early")"
grep -qF "tarvoctl has ended early" "$work/early" || fail "no reason given: $(cat "$work/early")"
nothing_left "$p" "a run whose tarvoctl ended"
