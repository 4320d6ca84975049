#!/usr/bin/env bash
# The Windows tier: the cross-built unit tests and the service programs under Wine, in a
# throwaway prefix whose server stays up for the whole tier (the service manager needs it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEARCH=win64
# Debian's wine64 without recommends puts neither program on PATH.
export WINE=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver
rm -rf "$WINEPREFIX"
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

echo "creating the Wine prefix"
# Let the first boot finish completely (its background set-up races with early service
# registrations), then keep one server for the rest of the tier.
"$WINE" wineboot -i >/dev/null 2>&1
"$WINESERVER" -w
"$WINESERVER" -p
# Start the prefix's system processes now, detached from any pipe: processes started later
# would otherwise hand them their output pipes and CTest would wait on those forever.
"$WINE" sc query >/dev/null 2>&1 </dev/null || true

ctest --test-dir "$build" -L unit --no-tests=error --output-on-failure
"$here/service_tier.sh" "$build"
"$here/control_channel_tier.sh" "$build"
"$here/nrpt_tier.sh" "$build"
"$here/ssh_tier.sh" "$build"
"$here/wireguard_tier.sh" "$build"
"$here/msi_tier.sh" "$build"
"$here/../../standins/flutter/tests/wine_smoke.sh" "$build"
"$here/corvel_tier.sh" "$build"
"$here/corvel_dns_tier.sh" "$build"
"$here/corvel_channels_tier.sh" "$build"
