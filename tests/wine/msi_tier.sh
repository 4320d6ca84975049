#!/usr/bin/env bash
# The Windows package under Wine: two MSIs made from the Windows build (this version, and a next
# one whose service binary differs), their tables read back with msiinfo, then a real install,
# an upgrade in place, a refused downgrade and an uninstall that leaves nothing of ours behind.
# Expects WINEPREFIX (with a persistent server) and WINE from run_tier.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
build=$(realpath "$1")
msi_sh="$here/../../packaging/windows/msi.sh"
probe="$build/platform/service_probe.exe"
work=$(mktemp -d)
program_files="$WINEPREFIX/drive_c/Program Files"
app="$program_files/Tarvo"
win_app='C:\Program Files\Tarvo'
# A shortcut makes Wine write menu entries into the host's home; not wanted from a test.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"

run() { "$WINE" "$@" 2>/dev/null </dev/null | tr -d '\r'; }
# "rc=N" of a command, its output in $work/out.
rc_of() {
  local rc
  set +e
  "$@" >"$work/out" 2>&1 </dev/null; rc=$?
  set -e
  echo "rc=$rc"
}
msiexec() { rc_of "$WINE" msiexec "$@"; }
winpath() { echo "Z:${1//\//\\}"; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" {print $2}'; }
# The installed products named Tarvo, as "code version" lines.
installed() {
  run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/^HKEY/ {key=$0; sub(/.*\\/, "", key)} $1 == "DisplayName" && $3 == "Tarvo" {name[key]=1}
         $1 == "DisplayVersion" {ver[key]=$3} END {for (k in name) print k, ver[k]}' | sort
}
# Files and folders under a folder, relative and sorted.
tree() { (cd "$1" && find . -mindepth 1 | sort); }

finished=
cleanup() {
  # Leave the shared prefix as we found it, also on failure.
  if [[ -z "$finished" ]]; then
    for msi in "$work"/*.msi; do
      "$WINE" msiexec /x "$(winpath "$msi")" /qn >/dev/null 2>&1 </dev/null || true
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

version=$(cat "$build/tarvo-version.txt")
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"

# Two packages from one build. The next one's service binary carries a marker after the end of
# its image (Windows loads a PE file by its headers and ignores such bytes), so the upgrade can
# be told to have put the new binary in place.
"$msi_sh" stage "$build" "$work/stage" >"$work/stage.log"
grep -q "our stand-in wireguard.dll" "$work/stage.log" || fail "no word of the stand-ins: $(cat "$work/stage.log")"
echo "ok: without --drivers the stand-ins are packaged, and the output says so"
cp -r "$work/stage" "$work/stage-next"
printf '\ntarvo next package %s\n' "$next" >>"$work/stage-next/tarvo-tunnel-svc.exe"
v1="$work/tarvo-$version-x64.msi"
v2="$work/tarvo-$next-x64.msi"
"$msi_sh" build "$work/stage" "$version" "$v1"
"$msi_sh" build "$work/stage-next" "$next" "$v2"

# The tables, read back.
table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
expect_eq "ServiceInstall: own process, demand start, normal errors, Nsi and TcpIp, LocalSystem" \
  "$(table "$v1" ServiceInstall)" \
  "$(printf 'TunnelServiceInstall\tcorvel_tunnel\tCorvel Tunnel Service\t16\t3\t1\t\tNsi[~]TcpIp[~][~]\tLocalSystem\t\t\tTunnelService\t')"
# 163 = start on install (1) + stop on install (2) and uninstall (32) + delete on uninstall (128).
expect_eq "ServiceControl: started on install, stopped and removed on uninstall, waited for" \
  "$(table "$v1" ServiceControl)" "$(printf 'TunnelServiceControl\tcorvel_tunnel\t163\t\t1\tTunnelService')"
sequence=$(table "$v1" InstallExecuteSequence | awk -F'\t' '{print $3, $1}' | sort -n | awk '{print $2}' |
  grep -E '^(InstallValidate|RemoveExistingProducts|InstallInitialize|StopServices|DeleteServices|InstallFiles|InstallServices|StartServices)$' | paste -sd' ')
expect_eq "the service and upgrade actions, in order" "$sequence" \
  "InstallValidate RemoveExistingProducts InstallInitialize StopServices DeleteServices InstallFiles InstallServices StartServices"
expect_eq "a downgrade is refused with a message" "$(table "$v1" LaunchCondition)" \
  "$(printf 'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Tarvo is already installed. Uninstall it first to install this version.')"
expect_eq "per machine, 64-bit" \
  "$(table "$v1" Property | grep -E '^ALLUSERS' | tr '\t' =) $(msiinfo suminfo "$v1" | tr -d '\r' | grep '^Template')" \
  "ALLUSERS=1 Template: x64;1033"
[[ "$(table "$v1" Property | grep ^UpgradeCode)" == "$(table "$v2" Property | grep ^UpgradeCode)" &&
  "$(product_code "$v1")" != "$(product_code "$v2")" ]] || fail "the packages do not share an upgrade code with different product codes"
echo "ok: one upgrade code, a product code per package"
expect_eq "every staged file is in the File table" \
  "$(table "$v1" File | cut -f3 | sort)" "$(cd "$work/stage" && find . -type f -printf '%f\n' | sort)"

# Every key and value that names us, under the roots the installer writes to.
upgrade_code=$(table "$v1" Property | awk -F'\t' '$1 == "UpgradeCode" {print $2}')
packed() { # the installer's packed form of a GUID
  local g=${1//[\{\}-]/} out="" i
  out=$(rev <<<"${g:0:8}")$(rev <<<"${g:8:4}")$(rev <<<"${g:12:4}")
  for ((i = 16; i < 32; i += 2)); do out+=${g:i+1:1}${g:i:1}; done
  echo "$out"
}
ours="tarvo|corvel|$(packed "$upgrade_code")|$(packed "$(product_code "$v1")")|$(packed "$(product_code "$v2")")"
registry_of_ours() {
  local root
  for root in 'HKLM\Software' 'HKLM\System\CurrentControlSet\Services' 'HKCU\Software'; do
    run reg export "$root" "$(winpath "$work/export.reg")" /y >/dev/null
    iconv -f UTF-16 -t UTF-8 "$work/export.reg" | tr -d '\r' | grep -i -E "$ours" || true
  done
}

registry_before=$(registry_of_ours)
products_before=$(installed)
installer_cache=$(ls "$WINEPREFIX/drive_c/windows/Installer" 2>/dev/null | sort || true)

# Install.
expect_eq "install exits 0" "$(msiexec /i "$(winpath "$v1")" /qn)" "rc=0"
expect_eq "the service as registered" "$(run "$probe" corvel_tunnel config)" \
"type=16
start=3
error=1
path=$win_app\\tarvo-tunnel-svc.exe
account=LocalSystem
display=Corvel Tunnel Service"
# Wine's service manager does not report dependencies; its registry entry holds them.
expect_eq "the service's dependencies" \
  "$(run reg query 'HKLM\System\CurrentControlSet\Services\corvel_tunnel' /v DependOnService |
    awk '$1 == "DependOnService" {print $3}')" 'Nsi\0TcpIp'
expect_eq "the package started the service" "$(run "$probe" corvel_tunnel wait 4 30000)" \
  "state=4 controls=5 exit=0 waithint=0"
expect_eq "files where they should be" "$(tree "$app")" "$( (tree "$work/stage"; echo ./native) | sort)"
for exe in tarvo-tunnel-svc.exe tarvoctl.exe corvel.exe; do
  expect_eq "$exe carries the package's version" \
    "$(strings -el "$app/$exe" | grep -A1 -x ProductVersion | tail -n 1)" "$version"
done
shortcut=$(find "$WINEPREFIX/drive_c" -name Corvel.lnk)
[[ -n "$shortcut" && $(wc -l <<<"$shortcut") == 1 ]] || fail "expected one Corvel.lnk, found: $shortcut"
grep -aq 'corvel.exe' "$shortcut" || fail "the shortcut does not point at corvel.exe"
echo "ok: Start-menu shortcut ${shortcut#"$WINEPREFIX/drive_c/"}"
expect_eq "one installed product" "$(comm -13 <(echo "$products_before") <(installed))" \
  "$(product_code "$v1") $version"
# The leftover checks at the end must be able to see what the install wrote.
[[ "$(registry_of_ours)" != "$registry_before" &&
  "$(ls "$WINEPREFIX/drive_c/windows/Installer" | sort)" != "$installer_cache" ]] ||
  fail "the installed product's registry entries or cached package are not visible"
expect_eq "the installed tarvoctl's version" "$(run "$app/tarvoctl.exe" --version)" "tarvoctl $version"
expect_eq "the installed tarvoctl talks to the service over its pipe" \
  "$(rc_of "$WINE" "$win_app\\tarvoctl.exe" --control get-state; cat "$work/out" | tr -d '\r')" \
  "rc=0
response
  ok=1
  state=idle
  generation=0
  needsRestart=0"
expect_eq "the service ends when its client leaves" "$(run "$probe" corvel_tunnel wait 1 30000)" \
  "state=1 controls=5 exit=0 waithint=0"

# Upgrade in place, over a running service.
run "$probe" corvel_tunnel start
run "$probe" corvel_tunnel wait 4 30000 >/dev/null
old_pid=$(run "$probe" corvel_tunnel pid)
expect_eq "the upgrade exits 0" "$(msiexec /i "$(winpath "$v2")" /qn)" "rc=0"
expect_eq "still one installed product, now the next version" \
  "$(comm -13 <(echo "$products_before") <(installed))" "$(product_code "$v2") $next"
expect_eq "the upgrade started the service again" "$(run "$probe" corvel_tunnel wait 4 30000)" \
  "state=4 controls=5 exit=0 waithint=0"
new_pid=$(run "$probe" corvel_tunnel pid)
[[ "$new_pid" != "$old_pid" ]] || fail "the service process was not restarted ($old_pid)"
cmp -s "$app/tarvo-tunnel-svc.exe" "$work/stage-next/tarvo-tunnel-svc.exe" ||
  fail "the installed service binary is not the next package's"
echo "ok: the service runs the new binary ($old_pid -> $new_pid)"
expect_eq "the upgraded service answers over its pipe" \
  "$(rc_of "$WINE" "$win_app\\tarvoctl.exe" --control get-state; cat "$work/out" | tr -d '\r')" \
  "rc=0
response
  ok=1
  state=idle
  generation=0
  needsRestart=0"
run "$probe" corvel_tunnel wait 1 30000 >/dev/null

# A downgrade: the launch condition stops it (1603; Wine hands the parent its low byte, 67).
# Without a user interface the message itself is not shown; the trace has the refusal.
set +e
WINEDEBUG=+msi "$WINE" msiexec /i "$(winpath "$v1")" /qn >"$work/downgrade.trace" 2>&1 </dev/null
rc=$?
set -e
expect_eq "the downgrade fails" "rc=$rc" "rc=67"
grep -aq 'MSI_EvaluateConditionW 0 <- L"NOT WIX_DOWNGRADE_DETECTED"' "$work/downgrade.trace" &&
  grep -aq 'action L"LaunchConditions" returned 1603' "$work/downgrade.trace" ||
  fail "the downgrade was not stopped by its launch condition"
echo "ok: the downgrade stopped at the launch condition"
expect_eq "the next version stays installed" "$(comm -13 <(echo "$products_before") <(installed))" \
  "$(product_code "$v2") $next"
cmp -s "$app/tarvo-tunnel-svc.exe" "$work/stage-next/tarvo-tunnel-svc.exe" ||
  fail "the refused downgrade changed the installed files"

# Uninstall, with the service running.
run "$probe" corvel_tunnel start
run "$probe" corvel_tunnel wait 4 30000 >/dev/null
expect_eq "uninstall exits 0" "$(msiexec /x "$(winpath "$v2")" /qn)" "rc=0"
expect_eq "no service" "$(rc_of "$WINE" "$probe" corvel_tunnel query; tr -d '\r' <"$work/out")" \
  "rc=1
OpenService err=1060"
[[ ! -e "$app" ]] || fail "files left: $(tree "$app")"
echo "ok: no program folder"
[[ -z "$(find "$WINEPREFIX/drive_c" -name Corvel.lnk)" ]] || fail "the shortcut is left"
echo "ok: no shortcut"
expect_eq "no installed product" "$(installed)" "$products_before"
expect_eq "no cached package" "$(ls "$WINEPREFIX/drive_c/windows/Installer" 2>/dev/null | sort || true)" \
  "$installer_cache"
expect_eq "no registry keys or values of ours" "$(registry_of_ours)" "$registry_before"
finished=1
