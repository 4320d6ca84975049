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
