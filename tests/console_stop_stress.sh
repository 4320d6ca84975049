#!/usr/bin/env bash
# The console service stopped by a signal while it starts and right after its banner, many
# times over: each run takes SIGINT, SIGTERM or SIGHUP (half of them twice in a row), every
# other run after a random pause of 0 to 40 ms after its banner, the others at a random moment
# of their first 400 ms of running. It must end within 20 s with rc 0 and nothing but its
# banner (which a run stopped before it is shown may lack); a run that had not yet taken over
# the signals may also end by that signal, never after its banner. Each run has a /run and a
# state folder of its own, so copies of this test (and other services) never meet. Meant for
# the sanitizer builds too, where a race at shutdown shows as a report.
# Run as root: tests/console_stop_stress.sh BUILD [RUNS, 100 by default]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
build=$(realpath "$1")
runs=${2:-100}
svc=$build/service/runtime/tarvo-tunnel-svc
work=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

signals=(INT TERM HUP)
banner="running in console mode, Ctrl+C to stop"
for ((run = 1; run <= runs; run++)); do
  sig=${signals[RANDOM % 3]}
  out=$work/out.$run  # never one an earlier run wrote: it could hold that run's banner
  mkdir -p "$work/state"
  # unshare, sh and env exec into the service, so $! is the service itself. A background job
  # starts with SIGINT ignored, which a service would keep until it takes the signal over.
  unshare --mount --propagation private sh -c \
    'mount -t tmpfs tarvo-run /run && exec env --default-signal "$0" --console --state-dir "$1"' \
    "$svc" "$work/state" >"$out" 2>&1 &
  pid=$!
  # The signal is for the service: a shell before its exec may survive it and run on.
  for ((i = 0; i < 600; i++)); do
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$svc" ]] && break
    sleep 0.01
  done
  [[ $(readlink "/proc/$pid/exe") == "$svc" ]] || fail "run $run: the service did not start"
  pause=$(printf '0.%03d' $((RANDOM % (run % 2 ? 41 : 400))))
  if ((run % 2)); then
    when="$sig ${pause}s after the banner"
    wait_for_line "$out" "running in console mode" 30
  else
    when="$sig ${pause}s after the start"
  fi
  sleep "$pause"
  kill -s "$sig" "$pid"
  # As timeout forwards its signal to the process and to its group: a second one arrives while
  # the first is being handled and is taken while the service ends.
  if ((run % 4 < 2)); then
    kill -s "$sig" "$pid" 2>/dev/null || true
    when+=", twice"
  fi
  for ((i = 0; i < 400 && $(kill -0 "$pid" 2>/dev/null && echo 1 || echo 0); i++)); do
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    # Where each thread waits, for the failure below.
    if command -v gdb >/dev/null; then
      timeout 60 gdb -p "$pid" -batch -ex "thread apply all bt" >&2 2>/dev/null || true
    fi
    kill -KILL "$pid"
    fail "run $run: SIG$when, the service did not end within 20 s: $(cat "$out")"
  fi
  set +e
  wait "$pid" 2>/dev/null
  rc=$?
  set -e
  pid=
  text=$(cat "$out")
  [[ ($rc == 0 && ($text == "$banner" || -z $text)) ||
    ($rc == $((128 + $(kill -l "$sig"))) && -z $text) ]] ||
    fail "run $run: SIG$when ended with rc $rc: $text"
  rm -rf "$work/state" "$out"
done
echo "ok: $runs runs stopped by a signal while starting or right after the banner ended cleanly"
