#!/usr/bin/env bash
# corvel under Wine on a virtual X display at 150 % (DPI 144): the window and its rectangle,
# deep links through the UI engine stand-in's test driver, the single-instance hand-over, the
# forwarded-link message, the registration order and a clean close. Keeps a screenshot in the
# build folder. Runs in a Wine prefix of its own: the prefix's desktop process takes the display
# it is started with, and the other tiers start theirs without one.
#   corvel_tier.sh WINDOWS_BUILD [FOLDER]   FOLDER: another build's corvel.exe and DLLs to run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
work=$(mktemp -d)
app="$work/app"
driver_cmd="$work/driver.cmd"
driver_log="$work/driver.log"
xvfb_pid=
corvel_pid=

export WINE=${WINE:-/usr/lib/wine/wine64} WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64

cleanup() {
  [[ -n "$corvel_pid" ]] && kill "$corvel_pid" 2>/dev/null || true
  "$WINESERVER" -k >/dev/null 2>&1 || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display of its own, on a number Xvfb picks; large enough for the 150 % window.
exec {fd}>"$work/display"
Xvfb -displayfd "$fd" -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec {fd}>&-
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

w() { timeout 90 "$WINE" "$@" 2>/dev/null </dev/null | tr -d '\r'; }
probe() { w "$app/corvel_probe.exe" "$@"; }
# rc of a second corvel.exe that must hand over and end at once.
second_rc() {
  local rc
  set +e
  timeout 30 "$WINE" "$app/corvel.exe" "$@" >/dev/null 2>&1 </dev/null; rc=$?
  set -e
  echo "rc=$rc"
}

# The program folder as shipped: corvel.exe, the engine and plug-in DLLs, "data" beside them.
mkdir -p "$app/data/flutter_assets"
cp "$build/app/shell/"{corvel,corvel_probe,corvel_window_test}.exe "$build/app/shell/"*.dll "$app/"
# A second argument: corvel as installed from another build of it (its folder replaces ours).
if [[ -n "${2:-}" ]]; then
  cp "$2/corvel.exe" "$2/"*.dll "$app/"
fi
: >"$app/data/icudtl.dat"
: >"$app/data/app.so"
: >"$driver_cmd"

timeout 120 "$WINE" wineboot -i >/dev/null 2>&1 </dev/null
"$WINESERVER" -w
"$WINESERVER" -p
w reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null

# The window class, the instance hand-over and UI-thread tasks, in a process of their own.
set +e
timeout 120 "$WINE" "$app/corvel_window_test.exe" >"$work/window_test" 2>&1 </dev/null
rc=$?
set -e
((rc == 0)) || fail "corvel_window_test rc=$rc: $(tr -d '\r' <"$work/window_test")"
echo "ok: corvel_window_test"

# hex of the standard codec's string value (texts here are shorter than 254 bytes).
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
str() { printf '07%02x%s' "${#1}" "$(hex "$1")"; }
# call CHANNEL METHOD: the reply's hex through the driver (arguments null). Runs in a command
# substitution, so the call's id comes from the command file rather than a shell variable.
call() {
  local id="c$(($(wc -l <"$driver_cmd") + 1))"
  echo "call $id $1 $(str "$2")00" >>"$driver_cmd"
  wait_for_line "$driver_log" "reply $id " 20
  grep -F "reply $id " "$driver_log" | head -n 1 | cut -d' ' -f3
}

link0="tarvo://open/first?x=1"
TARVO_FLUTTER_DRIVER="$driver_cmd" TARVO_FLUTTER_DRIVER_LOG="$driver_log" \
  timeout 300 "$WINE" "$app/corvel.exe" --verbose "$link0" "tarvo://open/ignored" \
  >"$work/out" 2>"$work/err" </dev/null &
corvel_pid=$!
probe wait-visible 60 || fail "no visible window: $(cat "$work/err")"
wait_for_line "$driver_log" "ready" 20

expect_eq "window at the 150 % rectangle" "$(probe rect)" "15 15 576 1092 visible=1 iconic=0"
win_exe="Z:${app//\//\\}\\corvel.exe"
expect_eq "icon resource 101" "$(probe icon "$win_exe")" "icon=1"
expect_eq "manifest asks for administrator rights and per-monitor DPI" \
  "$(grep -ac -e 'level="requireAdministrator"' -e '>PerMonitorV2<' "$app/corvel.exe")" "2"

# The engine got the project from "data" and every argument, the links included.
project=$(grep -m1 '^engine ' "$driver_log" | cut -d' ' -f2)
args_hex="$(str arguments)0c03$(str --verbose)$(str "$link0")$(str tarvo://open/ignored)"
[[ "$project" == *"$args_hex"* ]] || fail "entry-point arguments not in the project: $project"
[[ "$project" == *"$(str 'data\flutter_assets')"* ]] || fail "assets not under data: $project"
echo "ok: project from data with every argument"

# The registrars in order, then the channels in the table's order.
expect_eq "plug-ins and channels in order" \
  "$(grep -E '^(registrar|handler) ' "$driver_log" | grep -v 'handler bitsdojo/' |
      grep -vE '^handler (plugins|flutter)/' | tr '\n' ';')" \
  "registrar BitsdojoWindowPlugin;registrar ConnectivityPlusWindowsPlugin;registrar FileSelectorWindows;registrar FlutterSecureStorageWindowsPlugin;registrar LocalAuthPlugin;registrar ScreenRetrieverWindowsPluginCApi;registrar SystemTrayPlugin;registrar TrayManagerPlugin;registrar UrlLauncherWindows;registrar WindowManagerPlugin;registrar WireguardFlutterPluginCApi;handler tarvo/deep_link;handler DNS_split_commands;handler power_events;registrar NetworkUsagePlugin;handler network_usage;handler traffic_obfuscation;handler switchToEnglishInputChannel;handler tarvo/native_dialog;"

expect_eq "confirmation lines on standard output" "$(tr -d '\r' <"$work/out")" \
  "[C++ Debug] ==========================================
[C++ Debug] All channels registered successfully:
[C++ Debug] - DNS_split_commands: runDNSSetCommand, removeDnsRule, repairDnsComponents
[C++ Debug] - traffic_obfuscation: startObfuscation, stopObfuscation
[C++ Debug] - switchToEnglishInputChannel: switchToEnglishInput
[C++ Debug] - network_usage: getNetworkUsage, resetNetworkHistory
[C++ Debug] =========================================="

# Before the UI listens, forwarded links wait; the later one wins and comes before the
# command-line link, which is handed out once.
expect_eq "second instance with a link" "$(second_rc tarvo://open/second)" "rc=0"
expect_eq "third instance with a link" "$(second_rc tarvo://open/third)" "rc=0"
expect_eq "not a link" "$(second_rc TARVO://open/upper)" "rc=0"
expect_eq "startListening: the last forwarded link" "$(call tarvo/deep_link startListening)" \
  "00$(str tarvo://open/third)"
expect_eq "startListening: the command-line link" "$(call tarvo/deep_link startListening)" \
  "00$(str "$link0")"
expect_eq "startListening: nothing left" "$(call tarvo/deep_link startListening)" "0000"
expect_eq "other methods" "$(call tarvo/deep_link stopListening)" ""
expect_eq "a method no channel knows" "$(call DNS_split_commands unknownMethod)" ""

# Listening: a forwarded link goes to the UI at once, and the window comes up.
probe minimize
expect_eq "minimised" "$(probe rect | cut -d' ' -f6)" "iconic=1"
expect_eq "second instance while listening" "$(second_rc tarvo://open/fourth)" "rc=0"
wait_for_line "$driver_log" "send tarvo/deep_link 0705$(hex onUri)$(str tarvo://open/fourth)" 20
expect_eq "brought up" "$(probe rect | cut -d' ' -f5-)" "visible=1 iconic=0"
expect_eq "second instance without arguments" "$(second_rc)" "rc=0"

# Only our tag with more than the terminator, zero-terminated and UTF-8, is taken.
expect_eq "cbData 1" "$(probe copydata 0x5452564F 1 '')" "result=0"
expect_eq "another tag" "$(probe copydata 0x5452564E 20 tarvo://open/tag)" "result=0"
expect_eq "no terminator" "$(probe copydata 0x5452564F 16 tarvo://open/nul)" "result=0"
# The probe sends each character's low byte: U+00FF becomes the byte 0xFF, which is not UTF-8.
expect_eq "not UTF-8" "$(probe copydata 0x5452564F 15 $'tarvo://open/\u00ff')" "result=0"
expect_eq "ours" "$(probe copydata 0x5452564F 19 tarvo://open/fifth)" "result=1"
wait_for_line "$driver_log" "send tarvo/deep_link 0705$(hex onUri)$(str tarvo://open/fifth)" 20
expect_eq "only the taken links went to the UI" \
  "$(grep -c '^send tarvo/deep_link ' "$driver_log")" "2"

# A picture of the window for people; kept with the build, not checked.
mkdir -p "$build/artefacts"
if xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null |
  pnmcut -left 15 -top 15 -width 576 -height 1092 2>/dev/null | pnmtopng >"$build/artefacts/corvel.png"; then
  echo "screenshot: $build/artefacts/corvel.png"
else
  echo "warning: no screenshot could be taken" >&2
fi

probe close
set +e
wait "$corvel_pid"; rc=$?
set -e
corvel_pid=
expect_eq "closing the window ends the process" "rc=$rc" "rc=0"
wait_for_line "$driver_log" "engine-destroyed" 5

# A first instance that cannot make its window (no display for it) ends with 1.
set +e
env -u DISPLAY timeout 60 "$WINE" "$app/corvel.exe" tarvo://open/x >/dev/null 2>&1 </dev/null
rc=$?
set -e
expect_eq "no window, exit 1" "rc=$rc" "rc=1"
