#!/usr/bin/env bash
# The steps of the Windows package, for scripts/package and the Wine tier:
#   msi.sh stage BUILD STAGE [DRIVERS]  lays out the program folder from a Windows build
#   msi.sh sign CERT KEY FILE...        signs programs or a package with Authenticode, in place
#   msi.sh build STAGE VERSION OUTDIR   makes the MSI from a staged folder with wixl and
#                                       prints its path
# DRIVERS is a folder with wintun.dll and wireguard.dll; without it the stand-ins are taken,
# and the package is named as a test package (file and product name) so that it can never
# pass for a release. The stage step records which it is in STAGE.kind.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

die() {
  echo "package: $*" >&2
  exit 1
}

# The one file of that name in the build (the build's layout may move it).
one() {
  local found
  mapfile -t found < <(find "$1" -name "$2" -type f -not -path '*/wineprefix/*' \
    -not -path '*/package/*' -not -path '*/CMakeFiles/*')
  ((${#found[@]} == 1)) || die "expected one $2 in $1, found ${#found[@]}: ${found[*]}"
  echo "${found[0]}"
}

stage() {
  local build=$1 out=$2 drivers=${3:-}
  [[ -d "$build" ]] || die "no build folder $build"
  rm -rf "$out" "$out.kind"
  mkdir -p "$out"
  cp "$(one "$build" tarvo-tunnel-svc.exe)" "$(one "$build" tarvoctl.exe)" "$out/"

  # corvel as the build lays it out: the program, the engine and plug-in DLLs beside it and
  # its data folder.
  local corvel
  corvel=$(one "$build" corvel.exe)
  cp "$corvel" "$(dirname "$corvel")"/*.dll "$out/"
  if [[ -d "$(dirname "$corvel")/data" ]]; then
    cp -r "$(dirname "$corvel")/data" "$out/"
  else
    mkdir "$out/data"
    echo "package: the build has no data folder beside corvel.exe; the package has an empty one"
  fi

  if [[ -n "$drivers" ]]; then
    for dll in wintun.dll wireguard.dll; do
      [[ -f "$drivers/$dll" ]] || die "no $dll in $drivers"
      local info
      info=$("$here/pe.py" "$drivers/$dll") || die "$dll: $info"
      [[ "$info" == x64\ * ]] || die "$dll is not a 64-bit library ($info)"
      if [[ "$info" == *" signed" ]]; then
        echo "package: $dll: x64, carries a signature"
      else
        echo "package: $dll: x64, carries NO signature"
      fi
      cp "$drivers/$dll" "$out/"
    done
    echo "package: driver libraries from $drivers"
    echo release >"$out.kind"
  else
    cp "$(one "$build/standins" wireguard.dll)" "$out/"
    echo "package: driver libraries: our stand-in wireguard.dll (no Windows wintun.dll stand-in" \
      "exists, so SSH tunnels fail to start until one is supplied); a release passes the" \
      "vendors' signed builds with --drivers DIR; this is a test package"
    echo test >"$out.kind"
  fi
}

# Authenticode signatures on our programs and libraries (the driver libraries are the vendors'
# to sign) or on a package, with osslsigncode; a file that is signed already is left as it is.
sign() {
  local cert=$1 key=$2 file
  shift 2
  [[ -f "$cert" && -f "$key" ]] || die "no certificate $cert or key $key"
  command -v osslsigncode >/dev/null || die "osslsigncode is missing (scripts/setup installs it)"
  for file in "$@"; do
    case "${file##*/}" in
      wintun.dll | wireguard.dll) continue ;;
    esac
    if [[ "$file" != *.msi ]] && [[ "$("$here/pe.py" "$file")" == *" signed" ]]; then
      echo "package: ${file##*/} is signed already"
      continue
    fi
    osslsigncode sign -certs "$cert" -key "$key" -n "Tarvo" -h sha256 \
      -in "$file" -out "$file.signed" >/dev/null || die "signing $file failed"
    mv "$file.signed" "$file"
  done
}

# What wixl cannot write, added to its output with msibuild.
finish_msi() {
  local msi=$1 version=$2 upgrade_code
  upgrade_code=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" {print $2}')
  [[ -n "$upgrade_code" ]] || die "no upgrade code in $msi"
  local -a q=(
    # A failed service install fails the whole install (wixl drops Vital="yes").
    "UPDATE \`ServiceInstall\` SET \`ErrorControl\` = 32769 WHERE \`ServiceInstall\` = 'TunnelServiceInstall'"
    # A rebuild of the same version replaces the installed one: the upgrade row includes its
    # version (migrate features 1 + maximum inclusive 512).
    "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
    "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
    # The service's unrestricted SID type (configuration 5, argument 1) on install and
    # reinstall (events 1 + 4), applied between installing and starting the service.
    "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ConfigType\` LONG NOT NULL, \`Argument\` CHAR(0), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)"
    "INSERT INTO \`MsiServiceConfig\` (\`MsiServiceConfig\`, \`Name\`, \`Event\`, \`ConfigType\`, \`Argument\`, \`Component_\`) VALUES ('TunnelServiceSidType', 'corvel_tunnel', 5, 5, '1', 'TunnelService')"
    "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"
    # The state folder: owned by Administrators, SYSTEM and Administrators with full control,
    # nothing inherited from ProgramData.
    "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDLText\` CHAR(0) NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
    "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDLText\`) VALUES ('StateFolderAcl', 'StateDir', 'CreateFolder', 'O:BAG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')"
  )
  # Its lock and journal go at uninstall (install mode 2), after the service has been stopped;
  # the folder itself goes with its component once empty. The service's files by name, and a
  # wildcard for anything else (Wine's installer takes no wildcards).
  local n=0 name
  for name in '*' lock changes.journal changes.journal.tmp changes.journal.unreadable; do
    q+=("INSERT INTO \`RemoveFile\` (\`FileKey\`, \`Component_\`, \`FileName\`, \`DirProperty\`, \`InstallMode\`) VALUES ('StateFolderFiles$((n++))', 'StateFolder', '$name', 'TARVO_STATE_PURGE', 2)")
  done
  local query args=()
  for query in "${q[@]}"; do args+=(-q "$query"); done
  msibuild "$msi" "${args[@]}" || die "msibuild could not finish $msi"
}

build_msi() {
  local stage=$1 version=$2 outdir=$3 fragment kind name file
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "bad version '$version'"
  kind=$(cat "$stage.kind" 2>/dev/null) || die "$stage was not staged by msi.sh stage"
  case "$kind" in
    release) name="Tarvo"; file="tarvo-$version-x64.msi" ;;
    test) name="Tarvo (test package)"; file="tarvo-$version-x64-TEST.msi" ;;
    *) die "unknown kind '$kind' in $stage.kind" ;;
  esac
  fragment=$(mktemp --suffix=.wxs)
  trap 'rm -f "$fragment"' RETURN
  "$here/fragment.py" "$stage" "$fragment"
  mkdir -p "$outdir"
  local out
  out="$(realpath "$outdir")/$file"
  rm -f "$out"
  (cd "$stage" && wixl -a x64 -D "Version=$version" -D "ProductName=$name" \
    -D "IconFile=$(realpath --relative-to="$stage" "$here/../../app/shell/resources/app_icon.ico")" \
    -o "$out" "$here/tarvo.wxs" "$fragment")
  finish_msi "$out" "$version"
  echo "$out"
}

case "${1:-}" in
  stage) (($# == 3 || $# == 4)) || die "usage: msi.sh stage BUILD STAGE [DRIVERS]"
         stage "$2" "$3" "${4:-}" ;;
  sign) (($# >= 4)) || die "usage: msi.sh sign CERT KEY FILE..."
        sign "${@:2}" ;;
  build) (($# == 4)) || die "usage: msi.sh build STAGE VERSION OUTDIR"
         build_msi "$2" "$3" "$4" ;;
  *) die "usage: msi.sh stage BUILD STAGE [DRIVERS] | sign CERT KEY FILE... | build STAGE VERSION OUTDIR" ;;
esac
