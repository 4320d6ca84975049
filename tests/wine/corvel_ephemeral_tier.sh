#!/usr/bin/env bash
# corvel built as a Flutter app's runner against the UI engine stand-in laid out as the Flutter
# tool's ephemeral folder (scripts/build corvel-ephemeral): the installed bundle holds what a
# Flutter app's does, the runner linked the runner's and the plug-ins' wrapper halves as two
# libraries, and the bundle's corvel.exe passes the corvel tier under Wine.
#   corvel_ephemeral_tier.sh WINDOWS_BUILD RUNNER_BUILD
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../lib.sh"
windows=$(realpath "$1")
runner=$(realpath "$2")
bundle="$runner/bundle"
objdump=x86_64-w64-mingw32-objdump
nm=x86_64-w64-mingw32-nm

plugins=(connectivity_plus file_selector_windows flutter_secure_storage_windows local_auth_windows
  screen_retriever_windows system_tray tray_manager url_launcher_windows window_manager
  wireguard_flutter)
for file in corvel.exe flutter_windows.dll data/icudtl.dat "${plugins[@]/%/_plugin.dll}"; do
  [[ -f "$bundle/$file" ]] || fail "the bundle has no $file"
done
echo "ok: the bundle has corvel.exe, flutter_windows.dll, the ten plug-in DLLs and data/icudtl.dat"

# Read whole first: grep -q would end the pipe early, and pipefail would count that.
headers=$("$objdump" -p "$bundle/corvel.exe")
imports=$(awk '/DLL Name:/ {print $3}' <<<"$headers" | sort)
for dll in flutter_windows.dll "${plugins[@]/%/_plugin.dll}"; do
  grep -qx "$dll" <<<"$imports" || fail "corvel.exe does not import $dll: $imports"
done
grep -q 'bitsdojo_window_api' <<<"$headers" || fail "corvel.exe does not export bitsdojo_window_api"
echo "ok: corvel.exe imports the engine and the plug-ins and exports bitsdojo_window_api"

# A host or plug-in built against the SDK's headers imports the engine's texture entry points;
# the engine must export them for such a host to load.
exports=$("$objdump" -p "$bundle/flutter_windows.dll" | awk '/\[Ordinal\/Name Pointer\] Table/ {on=1; next} on && NF == 0 {on=0} on {print $NF}')
for name in FlutterDesktopTextureRegistrarRegisterExternalTexture \
  FlutterDesktopTextureRegistrarUnregisterExternalTexture \
  FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable; do
  grep -qx "$name" <<<"$exports" || fail "flutter_windows.dll does not export $name"
done
echo "ok: flutter_windows.dll exports the texture registrar's entry points"

# The halves as the Flutter tool splits them: the registrar manager only in the plug-ins' half,
# the view controller only in the runner's, and corvel linked with both.
defines() { "$nm" -C --defined-only "$1" 2>/dev/null | grep -c "$2" || true; }
app_lib="$runner/flutter/libflutter_wrapper_app.a"
plugin_lib="$runner/flutter/libflutter_wrapper_plugin.a"
(($(defines "$app_lib" 'PluginRegistrarManager::GetInstance') == 0)) ||
  fail "flutter_wrapper_app holds the registrar manager"
(($(defines "$plugin_lib" 'PluginRegistrarManager::GetInstance') > 0)) ||
  fail "flutter_wrapper_plugin lacks the registrar manager"
(($(defines "$plugin_lib" 'FlutterViewController::FlutterViewController') == 0)) ||
  fail "flutter_wrapper_plugin holds the view controller"
(($(defines "$app_lib" 'FlutterViewController::FlutterViewController') > 0)) ||
  fail "flutter_wrapper_app lacks the view controller"
# The link line, with the libraries CMake may have put in a response file beside it.
link=$(cat "$runner/runner/CMakeFiles/corvel.dir/"{link.txt,linkLibs.rsp} 2>/dev/null || true)
grep -q 'libflutter_wrapper_app.a' <<<"$link" && grep -q 'libflutter_wrapper_plugin.a' <<<"$link" ||
  fail "corvel is not linked with both wrapper halves: $link"
echo "ok: corvel linked the runner's and the plug-ins' wrapper halves, each with only its own code"

# The same tier as the repository's own corvel, with this bundle's program and libraries.
"$here/corvel_tier.sh" "$windows" "$bundle"
