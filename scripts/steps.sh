# Timed steps for the test command, sourced by scripts/test (also by its background lanes).
# Each step prints its duration when it ends and appends "lane<TAB>step<TAB>seconds<TAB>result"
# to $TARVO_STEP_TIMES, so one table can be printed at the end, on failure too.

: "${TARVO_STEP_TIMES:?the steps file must be set}"
step_lane=${step_lane:-main}
step_name=
step_start=

# Milliseconds since the epoch, from bash itself (no process per reading).
now_ms() {
  local t=${EPOCHREALTIME/./}
  echo $((t / 1000))
}

format_ms() {
  printf '%d.%d' $(($1 / 1000)) $((($1 % 1000) / 100))
}

# step NAME COMMAND...: runs COMMAND as one timed step. A failing command ends the caller
# (set -e), and step_failed, called from the caller's EXIT trap, records the step as failed.
step() {
  step_name=$1
  shift
  printf '\n=== [%s] %s\n' "$step_lane" "$step_name"
  step_start=$(now_ms)
  "$@"
  local took=$(($(now_ms) - step_start))
  printf '=== [%s] %s: ok in %s s\n' "$step_lane" "$step_name" "$(format_ms "$took")"
  printf '%s\t%s\t%s\tok\n' "$step_lane" "$step_name" "$took" >>"$TARVO_STEP_TIMES"
  step_name=
}

step_failed() {
  [[ -n "$step_name" ]] || return 0
  local took=$(($(now_ms) - step_start))
  printf '=== [%s] %s: FAILED after %s s\n' "$step_lane" "$step_name" "$(format_ms "$took")"
  printf '%s\t%s\t%s\tFAILED\n' "$step_lane" "$step_name" "$took" >>"$TARVO_STEP_TIMES"
  step_name=
}

# step_table TOTAL_MS: every recorded step in the order it ended, and the wall-clock total.
step_table() {
  printf '\n%-8s %-60s %9s  %s\n' lane step seconds result
  local lane name ms result
  while IFS=$'\t' read -r lane name ms result; do
    printf '%-8s %-60s %9s  %s\n' "$lane" "$name" "$(format_ms "$ms")" "$result"
  done <"$TARVO_STEP_TIMES"
  printf '%-8s %-60s %9s\n' total "wall clock, lanes overlapping" "$(format_ms "$1")"
}
