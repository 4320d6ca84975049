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
  wait_for_line "$work/svc" "running in console mode" 20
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
