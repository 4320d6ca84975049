#!/usr/bin/env bash
# corvel's network usage, power events, confirmation card and input switch under Wine, driven
# through the UI engine stand-in's test driver; corvel_device_probe.exe plays the system
# (suspend and resume notifications to the message-only window) and the user (keys and clicks
# on the card). Keeps a screenshot of the card in the build folder's artefacts.
# Usage: corvel_channels_tier.sh WINDOWS_BUILD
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

exec {fd}>"$work/display"
Xvfb -displayfd "$fd" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
exec {fd}>&-
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.05; done
[[ -s "$work/display" ]] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"

mkdir -p "$app/data/flutter_assets"
cp "$build/app/shell/corvel.exe" "$build/app/shell/"*.dll "$build/app/channels/corvel_device_probe.exe" "$app/"
: >"$app/data/icudtl.dat"
: >"$app/data/app.so"
: >"$driver_cmd"

timeout 120 "$WINE" wineboot -i >/dev/null 2>&1 </dev/null
"$WINESERVER" -w
"$WINESERVER" -p

probe() { timeout 60 "$WINE" "$app/corvel_device_probe.exe" "$@" 2>/dev/null </dev/null | tr -d '\r'; }
# hex of the standard codec's values (ASCII texts shorter than 254 bytes).
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
str() { printf '07%02x%s' "${#1}" "$(hex "$1")"; }
next_id() { echo "c$(($(wc -l <"$driver_cmd") + 1))"; }
# send CHANNEL METHOD [ARGS_HEX]: queues a call and prints its id.
send() {
  local id
  id=$(next_id)
  echo "call $id $1 $(str "$2")${3:-00}" >>"$driver_cmd"
  echo "$id"
}
reply_of() {
  wait_for_line "$driver_log" "reply $1 " "${2:-20}"
  grep -F "reply $1 " "$driver_log" | head -n 1 | cut -d' ' -f3
}
call() { reply_of "$(send "$@")"; }

# Wine's debugstr channel shows the debugger output (the power log) on standard error.
TARVO_FLUTTER_DRIVER="$driver_cmd" TARVO_FLUTTER_DRIVER_LOG="$driver_log" TARVO_FLUTTER_DPI=96 \
  WINEDEBUG=-all,+debugstr timeout 300 "$WINE" "$app/corvel.exe" >"$work/out" 2>"$work/err" </dev/null &
corvel_pid=$!
wait_for_line "$driver_log" "ready" 60

# Network usage: Wine has no WireGuard tunnel rows, so the totals are 0 and 0 (two int64s).
zero64="040000000000000000"
expect_eq "getNetworkUsage" "$(call network_usage getNetworkUsage)" "000c02${zero64}${zero64}"
expect_eq "resetNetworkHistory" "$(call network_usage resetNetworkHistory)" "0000"
expect_eq "other network_usage methods" "$(call network_usage getUsage)" ""
wait_for_line "$work/out" "[C++ Debug] Sending: 0 (0x0), 0 (0x0)" 10
grep -qF "Total Received: 0.00 GB" "$work/out" || fail "no totals on standard output: $(cat "$work/out")"
echo "ok: totals and the sending line on standard output"

# Power events: listen makes the message-only window, notifications become events, cancel
# removes the window and later notifications reach nobody.
sleep_event="0007$(printf '%02x' 5)$(hex sleep)"
resume_event="0007$(printf '%02x' 6)$(hex resume)"
expect_eq "listen" "$(call power_events listen)" "0000"
expect_eq "one message window" "$(probe power-windows)" "windows=1"
expect_eq "suspend" "$(probe power 4)" "result=0"
expect_eq "automatic resume" "$(probe power 18)" "result=0"
expect_eq "resume by the user" "$(probe power 7)" "result=0"
expect_eq "a power-setting change" "$(probe power 0x8013)" "result=0"
wait_for_count "$driver_log" "send power_events " 3 10
expect_eq "events on the stream" "$(grep '^send power_events ' "$driver_log" | cut -d' ' -f3 | tr '\n' ' ')" \
  "$sleep_event $resume_event $resume_event "
expect_eq "cancel" "$(call power_events cancel)" "0000"
expect_eq "no message window after cancel" "$(probe power-windows)" "windows=0"
# The power log as the debugger saw it: time-stamped lines, the messages in Chinese.
power_log() {
  grep -a 'OutputDebugStringA "' "$work/err" | grep -aF '[POWER]' |
    sed -E 's/^[^"]*"(.*)"$/\1/' | while IFS= read -r line; do printf '%b\n' "$line"; done
}
wait_for_count "$work/err" "[INFO] [POWER] " 18 10
first=$(power_log | sed -n 1p)
[[ "$first" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\ \[INFO\]\ \[POWER\]\  ]] ||
  fail "power log line layout: $first"
expect_eq "the power log from construction to cancel" "$(power_log | sed 's/^.*\[POWER\] //')" \
"PowerEventStreamHandler 构造函数
OnListenInternal: 开始监听
窗口类注册成功
消息窗口创建成功
成功注册电源通知
检测到系统睡眠事件
检测到系统自动唤醒事件
检测到系统手动唤醒事件
收到未知电源事件: 0x8013
OnCancelInternal: 取消监听
开始清理资源
事件接收器已重置
已清除窗口用户数据
销毁窗口
窗口销毁成功
注销电源通知
成功注销电源通知
资源清理完成"
expect_eq "listen again" "$(call power_events listen)" "0000"
expect_eq "suspend after listening again" "$(probe power 4)" "result=0"
wait_for_count "$driver_log" "send power_events " 4 10
expect_eq "the fourth event" "$(grep '^send power_events ' "$driver_log" | sed -n 4p | cut -d' ' -f3)" \
  "$sleep_event"

# The confirmation card: Enter answers true, the cancel button and Escape false.
confirm_args="0d03$(str message)$(str 'Disconnect the tunnel now?')$(str confirmText)$(str Disconnect)$(str cancelText)$(str Stay)"
id=$(send tarvo/native_dialog showConfirm "$confirm_args")
rect=$(probe dialog-wait 30) || fail "no card: $rect"
# At 96 DPI with a one-line message the card is 420 x 184, the window 434 x 198, centred.
read -r x y w h rest <<<"$rect"
expect_eq "card size and styles" "$w $h $rest" "434 198 layered=1 topmost=1"
mkdir -p "$build/artefacts"
sleep 0.5
if xwd -root -silent -display "$DISPLAY" | xwdtopnm 2>/dev/null |
  pnmcut -left "$x" -top "$y" -width "$w" -height "$h" 2>/dev/null |
  pnmtopng >"$build/artefacts/corvel_confirm.png"; then
  echo "screenshot: $build/artefacts/corvel_confirm.png"
  # The texts are drawn: the message box (31, 79, 372 x 20) and the cancel button's middle hold
  # dark ink on the white card.
  darkest() {
    pngtopnm "$build/artefacts/corvel_confirm.png" | pnmcut -left "$1" -top "$2" -width "$3" \
      -height "$4" | ppmtopgm | pamsumm -min -brief
  }
  (($(darkest 31 79 372 20) < 100)) || fail "no message text on the card"
  (($(darkest 330 137 50 20) < 100)) || fail "no button text on the card"
  echo "ok: the card's texts are drawn"
else
  echo "warning: no screenshot could be taken" >&2
fi
probe dialog-key 0x0D
expect_eq "Enter answers true" "$(reply_of "$id")" "0001"
expect_eq "the card is gone" "$(probe dialog-gone 10)" "gone"

id=$(send tarvo/native_dialog showConfirm "0d01$(str message)$(str 'Quit?')")
probe dialog-wait 30 >/dev/null || fail "no second card"
# Cancel sits at the card's right: its right edge is 24 pixels inside the card (7 + 420 - 24).
probe dialog-up 390 150
expect_eq "the cancel button answers false" "$(reply_of "$id")" "0002"
probe dialog-gone 10 >/dev/null

id=$(send tarvo/native_dialog showConfirm "00")
probe dialog-wait 30 >/dev/null || fail "no third card"
probe dialog-key 0x09  # focus to cancel
probe dialog-key 0x20  # space on cancel
expect_eq "Tab then Space answers false" "$(reply_of "$id")" "0002"
probe dialog-gone 10 >/dev/null

# While a card is open a second call is answered by the message box; the card still answers
# the first.
id=$(send tarvo/native_dialog showConfirm "00")
probe dialog-wait 30 >/dev/null || fail "no fourth card"
id2=$(send tarvo/native_dialog showConfirm "0d01$(str message)$(str 'Second?')")
expect_eq "the message box's OK" "$(probe msgbox-ok 30)" "ok"
expect_eq "the second call answered by the message box" "$(reply_of "$id2")" "0001"
probe dialog-close
expect_eq "closing answers false" "$(reply_of "$id")" "0002"
expect_eq "other dialog methods" "$(call tarvo/native_dialog showAlert)" ""

# The input switch: Wine's keyboard layouts and IME decide the answer, so only its form is
# checked here (the steps are covered by the unit tests over the IME seam).
answer=$(call switchToEnglishInputChannel switchToEnglishInput)
ok_text="Input method switched to Chinese layout with English mode"
case "$answer" in
  "00$(str "$ok_text")") echo "ok: switchToEnglishInput answered success" ;;
  01$(str ERROR)*|01$(str IMM_ERROR)*) echo "ok: switchToEnglishInput answered an error under Wine: $answer" ;;
  *) fail "switchToEnglishInput: unexpected answer $answer" ;;
esac
expect_eq "other input methods" "$(call switchToEnglishInputChannel switchToChinese)" ""

echo "close" >>"$driver_cmd"
set +e
wait "$corvel_pid"; rc=$?
set -e
corvel_pid=
expect_eq "corvel ends" "rc=$rc" "rc=0"
