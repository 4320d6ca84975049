#!/usr/bin/env bash
# The UI engine stand-in under Wine on a virtual X display: a host with the engine's view, the
# driver delivering calls through the command file, replies, outbound calls and events in its
# log, two plug-ins, the window-frame plug-in's channel and export, and "close".
# Usage: wine_smoke.sh WINDOWS_BUILD [FLUTTER_DRIVER_TOOL]; the tool is the native build's
# flutter-driver. It makes a Wine prefix of its own, booted on its display: a prefix whose
# desktop process started without a display (as the tier's does) cannot make windows.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
source "$root/tests/lib.sh"
build=$(realpath "$1")
tool=${2:-$root/build/native/standins/flutter/flutter-driver}
[[ -x "$tool" ]] || fail "no flutter-driver tool at $tool (build the native flavour first)"
work=$(mktemp -d)
app="$work/app"
cmd="$work/driver.cmd"
log="$work/driver.log"
xvfb_pid=
smoke_pid=

export WINE=${WINE:-/usr/lib/wine/wine64} WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64

cleanup() {
  [[ -n "$smoke_pid" ]] && kill "$smoke_pid" 2>/dev/null || true
  "$WINESERVER" -k >/dev/null 2>&1 || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec {fd}>"$work/display"
Xvfb -displayfd "$fd" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec {fd}>&-
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
timeout 120 "$WINE" wineboot -i >/dev/null 2>&1 </dev/null
"$WINESERVER" -w
"$WINESERVER" -p

mkdir -p "$app/data"
cp "$build/standins/flutter/flutter_smoke.exe" "$app/"
find "$build/standins/flutter" -name '*.dll' -exec cp {} "$app/" \;
: >"$cmd"

TARVO_FLUTTER_DRIVER="$cmd" TARVO_FLUTTER_DRIVER_LOG="$log" \
  timeout 120 "$WINE" "$app/flutter_smoke.exe" >"$work/out" 2>"$work/err" </dev/null &
smoke_pid=$!
"$tool" wait --timeout 60 "$log" ready >/dev/null || fail "engine not ready: $(cat "$work/err")"
wait_for_line "$work/out" "shown" 20

invoke() { "$tool" invoke --timeout 20 "$cmd" "$log" "$@"; }
expect_eq "echo" "$(invoke smoke/methods echo '{"k": [1, 2L, "\x01"], "d": 0.5}')" \
  'success {"d": 0.5, "k": [1, 2L, "\x01"]}'
expect_eq "error reply" "$(invoke smoke/methods fail)" \
  'error "E_SMOKE" "asked to fail" 42L'
expect_eq "not implemented" "$(invoke smoke/methods other)" "not-implemented"
expect_eq "no handler" "$(invoke smoke/none echo)" "not-implemented"

expect_eq "call toward the UI" "$(invoke smoke/methods notify '"tarvo://open/n"')" "success null"
line=$("$tool" wait --timeout 10 "$log" "send smoke/methods ")
expect_eq "its message" "$("$tool" decode-call "${line##* }")" 'notified "tarvo://open/n"'

expect_eq "listen" "$(invoke smoke/events listen)" "success null"
mapfile -t sent < <(grep '^send smoke/events ' "$log" | cut -d' ' -f3)
expect_eq "events" "$(for e in "${sent[@]}"; do "$tool" decode-event "$e"; done)" \
  'success "sleep"
error "E_EVENT" "event error" null'
expect_eq "cancel" "$(invoke smoke/events cancel)" "success null"
expect_eq "end of stream" "$(grep '^send smoke/events ' "$log" | tail -n 1)" "send smoke/events "

expect_eq "window-frame plug-in" "$(invoke bitsdojo/window dragAppWindow)" "success null"
expect_eq "its export" "$(grep bitsdojo_window_api "$work/out" | tr -d '\r')" \
  "bitsdojo_window_api exported"
expect_eq "plug-in registrations" "$(grep -E '^(registrar|note plugin) ' "$log" | tr '\n' ';')" \
  "registrar BitsdojoWindowPlugin;note plugin BitsdojoWindowPluginRegisterWithRegistrar;registrar ConnectivityPlusWindowsPlugin;note plugin ConnectivityPlusWindowsPluginRegisterWithRegistrar;"
project=$(grep '^engine ' "$log" | cut -d' ' -f2)
expect_eq "project" "$("$tool" decode-call "$project")" \
  'project {"aot": "data\\app.so", "arguments": ["--smoke", "tarvo://open/é"], "assets": "data\\flutter_assets", "entrypoint": "main", "icu": "data\\icudtl.dat"}'

echo "close" >>"$cmd"
set +e
wait "$smoke_pid"; rc=$?
set -e
smoke_pid=
expect_eq "close ends the host" "rc=$rc $(tr -d '\r' <"$work/out" | tail -n 1)" "rc=0 closed"
expect_eq "engine gone" "$(tail -n 1 "$log")" "engine-destroyed"
