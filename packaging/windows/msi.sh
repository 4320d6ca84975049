#!/usr/bin/env bash
# The two steps of the Windows package, for scripts/package and the Wine tier:
#   msi.sh stage BUILD STAGE [DRIVERS]  lays out the program folder from a Windows build
#   msi.sh build STAGE VERSION OUT      makes the MSI from a staged folder with wixl
# DRIVERS is a folder with wintun.dll and wireguard.dll; without it the stand-ins are taken.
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
  rm -rf "$out"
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
      cp "$drivers/$dll" "$out/"
    done
    echo "package: driver libraries from $drivers"
  else
    cp "$(one "$build/standins" wireguard.dll)" "$out/"
    echo "package: driver libraries: our stand-in wireguard.dll (no Windows wintun.dll stand-in" \
      "exists, so SSH tunnels fail to start until one is supplied); a release passes the" \
      "vendors' signed builds with --drivers DIR"
  fi
}

build_msi() {
  local stage=$1 version=$2 out=$3 fragment
  [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "bad version '$version'"
  fragment=$(mktemp --suffix=.wxs)
  trap 'rm -f "$fragment"' RETURN
  "$here/fragment.py" "$stage" "$fragment"
  mkdir -p "$(dirname "$out")"
  out=$(realpath "$out")
  (cd "$stage" && wixl -a x64 -D "Version=$version" -o "$out" "$here/tarvo.wxs" "$fragment")
}

case "${1:-}" in
  stage) (($# == 3 || $# == 4)) || die "usage: msi.sh stage BUILD STAGE [DRIVERS]"
         stage "$2" "$3" "${4:-}" ;;
  build) (($# == 4)) || die "usage: msi.sh build STAGE VERSION OUT"
         build_msi "$2" "$3" "$4" ;;
  *) die "usage: msi.sh stage BUILD STAGE [DRIVERS] | build STAGE VERSION OUT" ;;
esac
