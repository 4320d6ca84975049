#!/usr/bin/env bash
# The Windows package under Wine: MSIs made from the Windows build (this version, a rebuild of it,
# and a next one whose service binary differs), signed with a certificate made here, their tables
# read back with msiinfo, then a real install, the rebuild replacing it, an upgrade in place, a
# refused downgrade and an uninstall that leaves nothing of ours behind, the state folder in
# ProgramData included. Also the driver libraries' checks of a release's staging.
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
state="$WINEPREFIX/drive_c/ProgramData/Tarvo"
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
# The installed products named Tarvo…, as "code version name" lines.
installed() {
  run reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s |
    awk '/^HKEY/ {key=$0; sub(/.*\\/, "", key)}
         $1 == "DisplayName" && $3 ~ /^Tarvo/ {n=$0; sub(/.*REG_SZ +/, "", n); name[key]=n}
         $1 == "DisplayVersion" {ver[key]=$3} END {for (k in name) print k, ver[k], name[k]}' | sort
}
# Files and folders under a folder, relative and sorted.
tree() { (cd "$1" && find . -mindepth 1 | sort); }

finished=
cleanup() {
  # Leave the shared prefix as we found it, also on failure.
  if [[ -z "$finished" ]]; then
    for msi in "$work"/*/*.msi; do
      "$WINE" msiexec /x "$(winpath "$msi")" /qn >/dev/null 2>&1 </dev/null || true
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

version=$(cat "$build/tarvo-version.txt")
IFS=. read -r major minor patch <<<"$version"
next="$major.$minor.$((patch + 1))"

# A release's driver libraries are checked as they are staged: each a 64-bit library, signed
# or not said. The stand-in wireguard.dll serves as both (a copy of it signed here).
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Tarvo test signing $$" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir "$work/drivers"
cp "$(find "$build/standins" -name wireguard.dll -type f | head -n 1)" "$work/drivers/wireguard.dll"
cp "$work/drivers/wireguard.dll" "$work/drivers/wintun.dll"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/drivers/wintun.dll" \
  -out "$work/drivers/wintun.signed" >/dev/null
mv "$work/drivers/wintun.signed" "$work/drivers/wintun.dll"
"$msi_sh" stage "$build" "$work/release" "$work/drivers" >"$work/release.log"
grep -qx "package: wintun.dll: x64, carries a signature" "$work/release.log" &&
  grep -qx "package: wireguard.dll: x64, carries NO signature" "$work/release.log" ||
  fail "the driver libraries' signatures are not told: $(cat "$work/release.log")"
expect_eq "with the vendors' libraries the package is a release" "$(cat "$work/release.kind")" release
python3 - "$work/drivers/wireguard.dll" <<'PY'
import struct, sys  # the same library marked for 32-bit x86
data = bytearray(open(sys.argv[1], "rb").read())
(pe,) = struct.unpack_from("<I", data, 0x3C)
struct.pack_into("<H", data, pe + 4, 0x14C)
open(sys.argv[1], "wb").write(data)
PY
for bad in "32-bit:is not a 64-bit library (x86 unsigned)" "text:not a PE image"; do
  [[ "${bad%%:*}" == text ]] && echo "not a library" >"$work/drivers/wireguard.dll"
  set +e
  "$msi_sh" stage "$build" "$work/release" "$work/drivers" >"$work/release.log" 2>&1
  rc=$?
  set -e
  ((rc != 0)) && grep -q "wireguard.dll.*${bad#*:}" "$work/release.log" ||
    fail "a ${bad%%:*} wireguard.dll was staged: rc=$rc $(cat "$work/release.log")"
done
echo "ok: a 32-bit or non-PE driver library is refused"

# Three packages from one build: this version, a rebuild of it (a new product code, as every
# build has) and the next version. The next one's service binary carries a marker after the end
# of its image (Windows loads a PE file by its headers and ignores such bytes), so the upgrade
# can be told to have put the new binary in place. Our programs are signed first, then each
# package.
"$msi_sh" stage "$build" "$work/stage" >"$work/stage.log"
grep -q "our stand-in wireguard.dll" "$work/stage.log" || fail "no word of the stand-ins: $(cat "$work/stage.log")"
grep -q "this is a test package" "$work/stage.log" || fail "not called a test package: $(cat "$work/stage.log")"
echo "ok: without --drivers the stand-ins are packaged, and the output says so"
mapfile -t programs < <(find "$work/stage" -type f \( -name '*.exe' -o -name '*.dll' \) | sort)
"$msi_sh" sign "$work/cert.pem" "$work/key.pem" "${programs[@]}"
cp -r "$work/stage" "$work/stage-next"
cp "$work/stage.kind" "$work/stage-next.kind"
printf '\ntarvo next package %s\n' "$next" >>"$work/stage-next/tarvo-tunnel-svc.exe"
v1=$("$msi_sh" build "$work/stage" "$version" "$work/v1" | tail -n 1)
v1b=$("$msi_sh" build "$work/stage" "$version" "$work/v1b" | tail -n 1)
v2=$("$msi_sh" build "$work/stage-next" "$next" "$work/v2" | tail -n 1)
expect_eq "a test package is named so" "${v1##*/} ${v2##*/}" \
  "tarvo-$version-x64-TEST.msi tarvo-$next-x64-TEST.msi"
"$msi_sh" sign "$work/cert.pem" "$work/key.pem" "$v1" "$v1b" "$v2"

# Every signature verifies against the certificate: the programs and libraries (the stand-in
# driver library is the vendor's to sign, and stays unsigned) and the packages.
verify() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1; }
unsigned=()
for file in "${programs[@]}" "$v1" "$v1b" "$v2"; do
  if ! verify "$file"; then
    unsigned+=("${file##*/}")
  fi
done
expect_eq "every program, library and package verifies but the stand-in driver library" \
  "${unsigned[*]}" "wireguard.dll"

# The tables, read back.
# In the work folder: a table with binary columns is exported with its streams beside it.
table() { (cd "$work" && msiinfo export "$1" "$2") | tr -d '\r' | tail -n +4; }
# 32769: normal errors (1) with the vital flag (32768): a failed service install fails the install.
expect_eq "ServiceInstall: own process, demand start, normal errors and vital, Nsi and TcpIp, LocalSystem" \
  "$(table "$v1" ServiceInstall)" \
  "$(printf 'TunnelServiceInstall\tcorvel_tunnel\tCorvel Tunnel Service\t16\t3\t32769\t\tNsi[~]TcpIp[~][~]\tLocalSystem\t\t\tTunnelService\t')"
# Configuration 5 (the service SID type), argument 1 (unrestricted), on install and reinstall (1 + 4).
expect_eq "MsiServiceConfig: the unrestricted service SID type" "$(table "$v1" MsiServiceConfig)" \
  "$(printf 'TunnelServiceSidType\tcorvel_tunnel\t5\t5\t1\tTunnelService')"
expect_eq "the state folder: owned by Administrators, SYSTEM and Administrators only, nothing inherited" \
  "$(table "$v1" MsiLockPermissionsEx)" \
  "$(printf 'StateFolderAcl\tStateDir\tCreateFolder\tO:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)\t')"
expect_eq "the state folder is emptied at uninstall, from a property set only for a removal for good" \
  "$(table "$v1" RemoveFile; table "$v1" CustomAction | cut -f1,3,4
     table "$v1" InstallExecuteSequence | grep -w PurgeStateFolder | cut -f1,2)" \
  "$(n=0; for f in '*' lock changes.journal changes.journal.tmp changes.journal.unreadable; do
       printf 'StateFolderFiles%s\tStateFolder\t%s\tTARVO_STATE_PURGE\t2\n' $((n++)) "$f"; done
     printf 'PurgeStateFolder\tTARVO_STATE_PURGE\t[StateDir]\nPurgeStateFolder\tREMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE')"
# Maximum version inclusive (512) + migrate features (1): a rebuild of this version replaces it.
expect_eq "the upgrade rows: up to and including this version, and the newer ones detected" \
  "$(table "$v1" Upgrade | cut -f2-)" \
  "$(printf '\t%s\t\t513\t\tWIX_UPGRADE_DETECTED\n%s\t\t\t2\t\tWIX_DOWNGRADE_DETECTED' "$version" "$version")"
expect_eq "Programs and Features: the product's name, its icon, no Modify" \
  "$(table "$v1" Property | grep -E '^(ProductName|ARPPRODUCTICON|ARPNOMODIFY)' | sort | tr '\t' = | paste -sd' ')
$(table "$v1" Icon | cut -f1)" \
  "ARPNOMODIFY=1 ARPPRODUCTICON=corvel.ico ProductName=Tarvo (test package)
corvel.ico"
# 163 = start on install (1) + stop on install (2) and uninstall (32) + delete on uninstall (128).
expect_eq "ServiceControl: started on install, stopped and removed on uninstall, waited for" \
  "$(table "$v1" ServiceControl)" "$(printf 'TunnelServiceControl\tcorvel_tunnel\t163\t\t1\tTunnelService')"
sequence=$(table "$v1" InstallExecuteSequence | awk -F'\t' '{print $3, $1}' | sort -n | awk '{print $2}' |
  grep -E '^(InstallValidate|RemoveExistingProducts|InstallInitialize|StopServices|DeleteServices|RemoveFiles|RemoveFolders|InstallFiles|InstallServices|MsiConfigureServices|StartServices)$' | paste -sd' ')
expect_eq "the service and upgrade actions, in order" "$sequence" \
  "InstallValidate RemoveExistingProducts InstallInitialize StopServices DeleteServices RemoveFiles RemoveFolders InstallFiles InstallServices MsiConfigureServices StartServices"
expect_eq "a downgrade is refused with a message" "$(table "$v1" LaunchCondition)" \
  "$(printf 'NOT WIX_DOWNGRADE_DETECTED\tA newer version of Tarvo is already installed. Uninstall it first to install this version.')"
expect_eq "per machine, 64-bit" \
  "$(table "$v1" Property | grep -E '^ALLUSERS' | tr '\t' =) $(msiinfo suminfo "$v1" | tr -d '\r' | grep '^Template')" \
  "ALLUSERS=1 Template: x64;1033"
[[ "$(table "$v1" Property | grep ^UpgradeCode)" == "$(table "$v2" Property | grep ^UpgradeCode)" &&
  "$(table "$v1" Property | grep ^UpgradeCode)" == "$(table "$v1b" Property | grep ^UpgradeCode)" &&
  "$(product_code "$v1")" != "$(product_code "$v2")" &&
  "$(product_code "$v1")" != "$(product_code "$v1b")" ]] ||
  fail "the packages do not share an upgrade code with different product codes"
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
ours="tarvo|corvel|$(packed "$upgrade_code")|$(packed "$(product_code "$v1")")|$(packed "$(product_code "$v1b")")|$(packed "$(product_code "$v2")")"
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
  "$(product_code "$v1") $version Tarvo (test package)"
expect_eq "Programs and Features offers no Modify" \
  "$(run reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(product_code "$v1")" /v NoModify |
    awk '$1 == "NoModify" {print $3}')" "0x1"
[[ -d "$state" ]] || fail "no state folder $state"
echo "ok: the state folder ${state#"$WINEPREFIX/drive_c/"} is there"
for exe in tarvo-tunnel-svc.exe tarvoctl.exe corvel.exe; do
  verify "$app/$exe" || fail "the installed $exe does not verify: $(cat "$work/verify.log")"
done
echo "ok: the installed programs carry their signatures"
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

# A rebuild of the same version replaces the installed one (it does not install beside it).
# Windows removes the old product with UPGRADINGPRODUCTCODE set, so the state folder's files
# stay (the purge's condition is checked above); Wine 8 runs that removal as a plain
# "msiexec /qn /i {code} REMOVE=ALL", so here they go with the old product and the service makes
# the folder anew.
expect_eq "the rebuild installs" "$(msiexec /i "$(winpath "$v1b")" /qn)" "rc=0"
expect_eq "still one installed product, the rebuild" "$(comm -13 <(echo "$products_before") <(installed))" \
  "$(product_code "$v1b") $version Tarvo (test package)"
expect_eq "the rebuild started the service" "$(run "$probe" corvel_tunnel wait 4 30000)" \
  "state=4 controls=5 exit=0 waithint=0"
expect_eq "files where they should be after the rebuild" "$(tree "$app")" "$( (tree "$work/stage"; echo ./native) | sort)"
run "$probe" corvel_tunnel stop >/dev/null
expect_eq "the rebuilt service stops" "$(run "$probe" corvel_tunnel wait 1 30000)" \
  "state=1 controls=5 exit=0 waithint=0"

# Upgrade in place, over a running service.
run "$probe" corvel_tunnel start
run "$probe" corvel_tunnel wait 4 30000 >/dev/null
old_pid=$(run "$probe" corvel_tunnel pid)
expect_eq "the upgrade exits 0" "$(msiexec /i "$(winpath "$v2")" /qn)" "rc=0"
expect_eq "still one installed product, now the next version" \
  "$(comm -13 <(echo "$products_before") <(installed))" "$(product_code "$v2") $next Tarvo (test package)"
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
  "$(product_code "$v2") $next Tarvo (test package)"
cmp -s "$app/tarvo-tunnel-svc.exe" "$work/stage-next/tarvo-tunnel-svc.exe" ||
  fail "the refused downgrade changed the installed files"

# Uninstall, with the service having run.
run "$probe" corvel_tunnel start
run "$probe" corvel_tunnel wait 4 30000 >/dev/null
# On Windows the service keeps its lock and journal in the package's state folder. Under Wine 8
# a service's %ProgramData% is C:\users\Public, so there the service's own files land outside
# the package's folder; the files it keeps are put in the package's folder here instead, and
# must go with it.
service_state=$(find "$WINEPREFIX/drive_c" -path '*/Tarvo/lock' -not -path "$state/*" | head -n 1)
[[ -z "$service_state" ]] || echo "note: under Wine the service keeps its state in ${service_state#"$WINEPREFIX/drive_c/"}"
printf 'x\n' >"$state/lock"
printf 'x\n' >"$state/changes.journal"
# Windows stops the service at uninstall and waits for it (the ServiceControl row's Wait, checked
# above). Wine 8's installer sends the stop and goes straight on to RemoveFiles: a service
# process still running then keeps its binary mapped, the deletion fails and Wine only logs it.
# So the tier does that wait here, to the end of the process, before uninstalling.
expect_eq "the service stops and its process ends" "$(run "$probe" corvel_tunnel stop-exit 30000)" \
  "state=1 controls=5 exit=0 waithint=0"
expect_eq "uninstall exits 0" "$(msiexec /x "$(winpath "$v2")" /qn)" "rc=0"
expect_eq "no service" "$(rc_of "$WINE" "$probe" corvel_tunnel query; tr -d '\r' <"$work/out")" \
  "rc=1
OpenService err=1060"
[[ ! -e "$app" ]] || fail "files left: $(tree "$app")"
echo "ok: no program folder"
[[ ! -e "$state" ]] || fail "the state folder is left: $(tree "$state")"
echo "ok: no state folder"
[[ -z "$(find "$WINEPREFIX/drive_c" -name Corvel.lnk)" ]] || fail "the shortcut is left"
echo "ok: no shortcut"
expect_eq "no installed product" "$(installed)" "$products_before"
expect_eq "no cached package" "$(ls "$WINEPREFIX/drive_c/windows/Installer" 2>/dev/null | sort || true)" \
  "$installer_cache"
expect_eq "no registry keys or values of ours" "$(registry_of_ours)" "$registry_before"
finished=1
