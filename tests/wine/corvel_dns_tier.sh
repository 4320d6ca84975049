#!/usr/bin/env bash
# corvel's split-DNS and obfuscation channels under Wine, driven through the UI engine stand-in's
# test driver: a stand-in powershell.exe at the system's PowerShell path records each command
# line and the environment it was given, and answers scripted output and exit codes; a stand-in
# udp2raw_mp.exe in "native" beside corvel records how, where and with what environment it was
# started and waits to be stopped. Both keep their records in their own folders. corvel itself
# runs with what a user could plant in its environment; none of it may reach either.
# Usage: corvel_dns_tier.sh WINDOWS_BUILD [FLUTTER_DRIVER_TOOL] (the tool is the native build's).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
tool=${2:-$root/build/native/standins/flutter/flutter-driver}
[[ -x "$tool" ]] || fail "no flutter-driver tool at $tool (build the native flavour first)"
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

mkdir -p "$app/data/flutter_assets" "$app/native"
cp "$build/app/shell/corvel.exe" "$build/app/shell/"*.dll "$app/"
cp "$build/app/channels/udp2raw_mp.exe" "$app/native/"
: >"$app/data/icudtl.dat"
: >"$app/data/app.so"
: >"$driver_cmd"

timeout 120 "$WINE" wineboot -i >/dev/null 2>&1 </dev/null
"$WINESERVER" -w
"$WINESERVER" -p
ps_dir="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0"
mkdir -p "$ps_dir"
cp "$build/app/channels/powershell.exe" "$ps_dir/powershell.exe"
standin=$ps_dir

# What a user can set for their own programs: a module folder, a folder of theirs first on PATH
# (WINEPATH is how Wine puts one there), the .NET profiler variables, and any variable at all.
PSModulePath='C:\users\planted\Documents\WindowsPowerShell\Modules' \
  WINEPATH='C:\users\planted\AppData\Local\Microsoft\WindowsApps' \
  COR_ENABLE_PROFILING=1 COR_PROFILER='{0ae2b5f0-0000-4000-8000-000000000001}' \
  COR_PROFILER_PATH='C:\users\planted\profiler.dll' TARVO_PLANTED=planted \
  TARVO_FLUTTER_DRIVER="$driver_cmd" TARVO_FLUTTER_DRIVER_LOG="$driver_log" \
  timeout 300 "$WINE" "$app/corvel.exe" >"$work/out" 2>"$work/err" </dev/null &
corvel_pid=$!
wait_for_line "$driver_log" "ready" 60

# invoke CHANNEL METHOD [ARGS]: the decoded reply.
invoke() { timeout 60 "$tool" invoke --timeout 40 "$driver_cmd" "$driver_log" "$@"; }
# script OUTPUT [STDERR] [EXIT]: what the next PowerShell writes and how it ends.
script() {
  printf '%b' "$1" >"$standin/powershell.stdout"
  printf '%b' "${2:-}" >"$standin/powershell.stderr"
  printf '%s' "${3:-0}" >"$standin/powershell.exit"
}
calls() { wc -l <"$standin/powershell.calls" 2>/dev/null || echo 0; }
# The last call without its process id.
last_call() { tail -n 1 "$standin/powershell.calls" | tr -d '\r' | sed 's/ pid=[0-9]* / /'; }
sys='C:\windows\system32'
ps_exe="\"$sys\\WindowsPowerShell\\v1.0\\powershell.exe\""
# Hidden, on one pipe, in the system directory, only the system's modules, no profile, chcp by
# its full path.
prefix="hidden=1 stdhandles=1 cwd=$sys psmodulepath=$sys\\WindowsPowerShell\\v1.0\\Modules $ps_exe -NoProfile -WindowStyle Hidden -NoLogo -NonInteractive -Command \"[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; & '$sys\\chcp.com' 65001 | Microsoft.PowerShell.Core\\Out-Null; "
# The whole environment an elevated child may get, built from the system's folders alone.
system_environment="ComSpec=$sys\\cmd.exe
PATH=$sys;C:\\windows;$sys\\Wbem;$sys\\WindowsPowerShell\\v1.0\\
PATHEXT=.COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC
PSModulePath=$sys\\WindowsPowerShell\\v1.0\\Modules
SystemDrive=C:
SystemRoot=C:\\windows
TEMP=C:\\windows\\Temp
TMP=C:\\windows\\Temp
windir=C:\\windows"
system_environment=$(LC_ALL=C sort <<<"$system_environment")
# environment_of FILE: what a stand-in recorded, sorted, without the variables Wine's loader
# adds to every process it starts (WINE...; it also sets SystemDrive and SystemRoot again, to the
# same values, at the block's end).
environment_of() { tr -d '\r' <"$1" | grep -v '^WINE' | LC_ALL=C sort || true; }
# nothing_planted NAME FILE: not one of the user's variables or values is in what it recorded.
nothing_planted() {
  if grep -iE 'planted|COR_|0ae2b5f0' "$2"; then
    fail "$1: the user's environment reached it"
  fi
  echo "ok: $1: nothing of the user's environment"
}
has() { [[ "$2" == *"$3"* ]] || fail "$1: no '$3' in: $2"; echo "ok: $1"; }

# Rules: one namespace from the blanks, the case and the dot; servers unbracketed and sorted; the
# list-format output becomes one string per object.
script 'Name        : {abc}\r\nNamespace   : {.example.com}\r\n\r\nName : {def}\r\n'
expect_eq "runDNSSetCommand answers the objects" \
  "$(invoke DNS_split_commands runDNSSetCommand '{"configurations": [{"domain": " Example.COM. ", "nameServer": ["[fd00::53]", "10.0.0.53"]}]}')" \
  'success ["Name : {abc}\nNamespace : {.example.com}\n", "Name : {def}\n"]'
expect_eq "PowerShell hidden, by its full path, on one pipe, with the rule's script" "$(last_call)" \
  "${prefix}try { \$rules = @(DnsClient\\Get-DnsClientNrptRule -ErrorAction SilentlyContinue | Microsoft.PowerShell.Core\\Where-Object { \$_.Namespace -eq '.example.com' }); if (\$rules.Count -gt 0) { \$rules | DnsClient\\Remove-DnsClientNrptRule -Force -ErrorAction Stop }; DnsClient\\Add-DnsClientNrptRule -Namespace '.example.com' -NameServers '10.0.0.53','fd00::53' } catch { Microsoft.PowerShell.Utility\\Write-Error \$_; exit 1 }; \""
expect_eq "PowerShell's environment is the system's alone" "$(environment_of "$standin/powershell.env")" \
  "$system_environment"
nothing_planted "PowerShell" "$standin/powershell.env"

# A script error: the exit code and the whole output, standard error included.
script 'partial\r\n' 'Add-DnsClientNrptRule : boom\r\n' 1
expect_eq "a non-zero exit is POWERSHELL_ERROR with the output" \
  "$(invoke DNS_split_commands runDNSSetCommand '{"configurations": [{"domain": "a.com", "nameServer": "1.1.1.1"}]}')" \
  'error "POWERSHELL_ERROR" "Exit code: 1\nOutput: partial\x0d\nAdd-DnsClientNrptRule : boom\x0d\n" null'

# An apostrophe reaches the cmdlets doubled inside single quotes; a double quote is dropped.
script ''
expect_eq "apostrophe and double quote" \
  "$(invoke DNS_split_commands runDNSSetCommand '{"configurations": [{"domain": "O'"'"'Brien.com", "nameServer": "1.1.1.1"}, {"domain": "x\".com", "nameServer": "2.2.2.2"}]}')" \
  'success []'
has "the apostrophe doubled" "$(last_call)" "-Namespace '.o''brien.com' -NameServers '1.1.1.1' }"
[[ "$(last_call)" != *'x"'* && "$(last_call)" != *2.2.2.2* ]] || fail "double-quoted domain ran: $(last_call)"
echo "ok: the double-quoted domain left out"
expect_eq "nothing valid: only the prefix runs" \
  "$(invoke DNS_split_commands runDNSSetCommand '{"configurations": [{"domain": "\"", "nameServer": "1.1.1.1"}]}')" \
  'success []'
expect_eq "the empty script" "$(last_call)" "${prefix}\""

# Removal keeps the trailing dot; its output is UTF-8 through the pipe.
script 'Removed rules for domain: .example.com.\r\nDNS规则删除完成\r\n'
expect_eq "removeDnsRule" \
  "$(invoke DNS_split_commands removeDnsRule '{"configurations": [{"domain": "example.com."}]}')" \
  "$(printf 'success ["Removed rules for domain: .example.com.\\nDNS规则删除完成\\n"]')"
has "removal of the dotted namespace" "$(last_call)" "\$_.Namespace -eq '.example.com.' })"
has "the removal script shown" "$(tr -d '\r' <"$work/out")" "========== 生成的删除命令 ==========
try { "
before=$(calls)
expect_eq "removeDnsRule with nothing valid" \
  "$(invoke DNS_split_commands removeDnsRule '{"configurations": [{"domain": "  "}, {"domain": "a\"b"}, 5]}')" \
  'error "INVALID_ARGUMENT" "No valid domains to remove" null'
expect_eq "no process for a refused call" "$(calls)" "$before"

script 'Backed up 0 DNS rules\r\nDNS components repair completed successfully\r\n'
expect_eq "repairDnsComponents" "$(invoke DNS_split_commands repairDnsComponents)" \
  'success ["Backed up 0 DNS rules\nDNS components repair completed successfully\n"]'
has "the repair script" "$(last_call)" "Microsoft.PowerShell.Management\\Restart-Service -Name Dnscache -Force"
has "the repair's start" "$(last_call)" "$prefix"
has "ipconfig by full path" "$(last_call)" "& '$sys\\ipconfig.exe' /flushdns | Microsoft.PowerShell.Core\\Out-Null; "
has "netsh by full path" "$(last_call)" "& '$sys\\netsh.exe' winsock reset catalog | Microsoft.PowerShell.Core\\Out-Null; "
expect_eq "the repair's environment is the system's alone" \
  "$(environment_of "$standin/powershell.env")" "$system_environment"
expect_eq "unknown DNS method" "$(invoke DNS_split_commands flush)" "not-implemented"
has "console lines" "$(tr -d '\r' <"$work/out")" "==========================================
[C++ Debug] DNS_split_commands channel
[C++ Debug] Method called: repairDnsComponents
[C++ Debug] Arguments: null
==========================================
[C++ Debug] Executing repairDnsComponents...
[C++ Debug] RepairDnsComponents called - starting DNS repair process"
has "failure line" "$(tr -d '\r' <"$work/err")" "[C++ Debug] runDNSSetCommand failed"

# udp2raw: started hidden from "native" with the endpoint as one token, in the program's folder
# with the system's environment alone, stopped by image name.
standin=$app/native
win_app="Z:${app//\//\\}"
expect_eq "startObfuscation" \
  "$(invoke traffic_obfuscation startObfuscation '{"endpoint": "203.0.113.5:4096"}')" \
  'success "Process started with endpoint: 203.0.113.5:4096"'
wait_for_line "$standin/udp2raw.calls" "hidden=" 20
line=$(tr -d '\r' <"$standin/udp2raw.calls")
has "udp2raw hidden" "$line" "hidden=1 "
has "udp2raw's arguments" "$line" "-c -l 0.0.0.0:50001 -r 203.0.113.5:4096 --raw-mode faketcp --cipher-mode xor --fix-gro"
has "udp2raw from native" "$line" "\"$win_app\\native\\udp2raw_mp.exe\" -c "
has "udp2raw in the program's folder" "$line" " cwd=$win_app "
expect_eq "udp2raw's environment is the system's alone" "$(environment_of "$standin/udp2raw.env")" \
  "$system_environment"
nothing_planted "udp2raw" "$standin/udp2raw.env"
has "udp2raw's process id" "$(tr -d '\r' <"$work/err")" "[INFO] Process started with PID: $(sed -n 's/.* pid=\([0-9]*\) .*/\1/p' <<<"$line")"
expect_eq "an endpoint with a second option" \
  "$(invoke traffic_obfuscation startObfuscation '{"endpoint": "203.0.113.5:4096 --key x"}')" \
  'error "INVALID_ARGUMENT" "Invalid arguments" null'
expect_eq "stopObfuscation" "$(invoke traffic_obfuscation stopObfuscation)" \
  'success "Traffic obfuscation stopped"'
expect_eq "stopped: nothing left" "$(invoke traffic_obfuscation stopObfuscation)" \
  'success "No running traffic obfuscation process found"'

# One that another program started is ended too.
timeout 150 "$WINE" "$app/native/udp2raw_mp.exe" other >/dev/null 2>&1 </dev/null &
other_pid=$!
wait_for_count "$standin/udp2raw.calls" "hidden=" 2 20
expect_eq "stop ends another program's udp2raw" "$(invoke traffic_obfuscation stopObfuscation)" \
  'success "Traffic obfuscation stopped"'
set +e
timeout 20 tail --pid="$other_pid" -f /dev/null; rc=$?
set -e
expect_eq "that process ended" "rc=$rc" "rc=0"

rm "$app/native/udp2raw_mp.exe"
expect_eq "no udp2raw in native" \
  "$(invoke traffic_obfuscation startObfuscation '{"endpoint": "203.0.113.5:4096"}')" \
  'error "FILE_NOT_FOUND" "udp2raw_mp.exe not found in native directory" null'
has "the missing path" "$(tr -d '\r' <"$work/err")" \
  "[ERROR] udp2raw executable not found at: $win_app\\native\\udp2raw_mp.exe"

echo close >>"$driver_cmd"
set +e
timeout 30 tail --pid="$corvel_pid" -f /dev/null
wait "$corvel_pid"; rc=$?
set -e
corvel_pid=
expect_eq "corvel closes" "rc=$rc" "rc=0"
