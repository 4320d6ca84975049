#!/usr/bin/env bash
# The runner's windows/ folder as the Flutter tool builds it, without the tool or MSVC: the
# folder is configured (not built) with the mingw-w64 toolchain as the tool's copy would be,
# against a made-up tool folder (generated_config.cmake with a version, an arm64 target and
# plug-in packages that use the template's settings), and the generated build is read back.
# Then the repository's own folder with a stray tool folder in it: it must not be taken.
#   template_check.sh REPOSITORY
set -euo pipefail
repo=$(realpath "$1")
source "$repo/tests/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
toolchain="$repo/cmake/mingw-w64-x86_64.cmake"

# A folder as the tool writes it into windows/flutter/ephemeral.
tool_folder() {
  local dir=$1 package
  mkdir -p "$dir"
  cp "$repo"/standins/flutter/ephemeral/*.h "$dir/"
  cp -r "$repo/standins/flutter/ephemeral/cpp_client_wrapper" "$dir/"
  touch "$dir/flutter_windows.dll" "$dir/flutter_windows.dll.lib" "$dir/icudtl.dat"
  cat >"$dir/generated_config.cmake" <<EOF
set(FLUTTER_ROOT "$work/sdk")
set(PROJECT_DIR "$work/ui")
set(FLUTTER_VERSION "4.5.6+7")
set(FLUTTER_VERSION_MAJOR 4)
set(FLUTTER_VERSION_MINOR 5)
set(FLUTTER_VERSION_PATCH 6)
set(FLUTTER_VERSION_BUILD 7)
set(FLUTTER_TARGET_PLATFORM "windows-arm64")
list(APPEND FLUTTER_TOOL_ENVIRONMENT "FLUTTER_ROOT=$work/sdk" "PROJECT_DIR=$work/ui")
EOF
  for package in $(awk '/^list\(APPEND FLUTTER_PLUGIN_LIST/ {on=1; next} on && /^\)/ {on=0} on {print $1}' \
    "$repo/app/shell/windows/flutter/generated_plugins.cmake"); do
    mkdir -p "$dir/.plugin_symlinks/$package/windows"
    # A plug-in package's windows/ folder as published ones are written: the template's
    # settings and nothing else.
    cat >"$dir/.plugin_symlinks/$package/windows/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.14)
project(${package} LANGUAGES CXX)
set(PLUGIN_NAME "${package}_plugin")
add_library(\${PLUGIN_NAME} SHARED "plugin.cpp")
apply_standard_settings(\${PLUGIN_NAME})
target_link_libraries(\${PLUGIN_NAME} PRIVATE flutter flutter_wrapper_plugin)
set(${package}_bundled_libraries "" PARENT_SCOPE)
EOF
    touch "$dir/.plugin_symlinks/$package/windows/plugin.cpp"
  done
}

configure() { # SOURCE BUILD: configure only, as the tool's build would
  cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    >"$2.log" 2>&1 || fail "configuring $1 failed: $(tail -n 20 "$2.log")"
}
flags() { cat "$1/$2/flags.make"; }
cached() { awk -F= -v key="$2:" 'index($1, key) == 1 {print $2}' "$1/CMakeCache.txt"; }

# A copy of windows/ in a Flutter project, its tool folder written.
cp -r "$repo/app/shell/windows" "$work/ui-windows"
rm -rf "$work/ui-windows/flutter/ephemeral"
tool_folder "$work/ui-windows/flutter/ephemeral"
CORVEL_SOURCE_DIR="$repo" configure "$work/ui-windows" "$work/app"
expect_eq "the copy's tool folder is the engine" "$(cached "$work/app" CORVEL_FLUTTER_EPHEMERAL)" \
  "$work/ui-windows/flutter/ephemeral"

# Settings: the template's C++17 for the wrapper and the plug-ins, and nothing of corvel's own
# definitions; C++20 and those definitions for corvel's code.
standard() { grep -o -E -- '-std=(c|gnu)\+\+[0-9a-z]+' <<<"$1" | sort -u | paste -sd' '; }
for target in flutter/CMakeFiles/flutter_wrapper_plugin.dir flutter/CMakeFiles/flutter_wrapper_app.dir \
  plugins/tray_manager/CMakeFiles/tray_manager_plugin.dir plugins/system_tray/CMakeFiles/system_tray_plugin.dir; do
  f=$(flags "$work/app" "$target")
  # cxx_std_17 is the compiler's default here, so no flag at all is also the template's level.
  [[ "$(standard "$f")" =~ ^(-std=(c|gnu)\+\+17)?$ ]] ||
    fail "$target is not at the template's C++17: $(standard "$f")"
  for own in WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT; do
    ! grep -q -- "-D$own" <<<"$f" || fail "$target is given $own: $(grep DEFINES <<<"$f")"
  done
  grep -q -- '-DUNICODE' <<<"$f" || fail "$target is not built for Unicode"
done
echo "ok: the wrapper and the plug-ins get the template's C++17 and none of corvel's definitions"
for target in runner/CMakeFiles/corvel.dir corvel/app/shell/CMakeFiles/corvel_shell_win32.dir; do
  f=$(flags "$work/app" "$target")
  [[ "$(standard "$f")" == *++20* ]] || fail "$target is not C++20: $(standard "$f")"
  grep -q -- '-DWIN32_LEAN_AND_MEAN' <<<"$f" && grep -q -- '-DNOMINMAX' <<<"$f" ||
    fail "$target lacks corvel's definitions"
done
echo "ok: corvel's own targets are C++20 with its definitions"

# The target platform and the version the tool passes.
grep -rq 'tool_backend.bat windows-arm64 Release' "$work/app/flutter" ||
  fail "the tool backend is not run for the tool's target platform: $(grep -rh tool_backend "$work/app/flutter" | head -n 2)"
echo "ok: the tool backend runs for FLUTTER_TARGET_PLATFORM"
f=$(flags "$work/app" runner/CMakeFiles/corvel.dir)
rc_defines=$(grep '^RC_DEFINES' <<<"$f")
for definition in 'FLUTTER_VERSION=\"4.5.6+7\"' FLUTTER_VERSION_MAJOR=4 FLUTTER_VERSION_MINOR=5 \
  FLUTTER_VERSION_PATCH=6 FLUTTER_VERSION_BUILD=7; do
  grep -qF -- "-D$definition" <<<"$rc_defines" || fail "the version resource is not given $definition: $rc_defines"
done
echo "ok: the runner's version resource is given the tool's version"

# The manifest: a source of the runner (MSVC's linker embeds it), in the resource script only
# for windres; the resource script takes the tool's version first.
grep -q 'corvel.exe.manifest' "$repo/app/shell/windows/runner/CMakeLists.txt" ||
  fail "the manifest is not a source of the runner"
awk '/RT_MANIFEST/ && !guarded {bad=1} /^#ifdef CORVEL_MANIFEST_RESOURCE/ {guarded=1} /^#endif/ {guarded=0}
     END {exit bad}' "$repo/app/shell/resources/corvel.rc" ||
  fail "corvel.rc embeds the manifest also where the linker does"
grep -q -- '-DCORVEL_MANIFEST_RESOURCE' "$work/app/runner/CMakeFiles/corvel.dir/build.make" ||
  fail "windres is not told to embed the manifest"
first=$(grep -n -m1 -E 'FLUTTER_VERSION_MAJOR|TARVO_VERSION_HEADER' "$repo/app/shell/resources/corvel.rc")
[[ "$first" == *FLUTTER_VERSION_MAJOR* ]] || fail "corvel.rc does not prefer the tool's version: $first"
echo "ok: one manifest resource whatever the linker, and the version resource reads the tool's version"

# This repository's own folder with a tool folder left in it (the tool run through a link): a
# stray, taken only when the switch names it.
mkdir -p "$work/repo"
for entry in "$repo"/*; do
  [[ "$(basename "$entry")" == app || "$(basename "$entry")" == build ]] || ln -s "$entry" "$work/repo/"
done
cp -r "$repo/app" "$work/repo/app"
rm -rf "$work/repo/app/shell/windows/flutter/ephemeral"
tool_folder "$work/repo/app/shell/windows/flutter/ephemeral"
configure "$work/repo/app/shell/windows" "$work/in-tree"
expect_eq "a stray tool folder in the repository is not taken" \
  "$(cached "$work/in-tree" CORVEL_FLUTTER_EPHEMERAL)" ""
grep -q "ignoring $work/repo/app/shell/windows/flutter/ephemeral" "$work/in-tree.log" ||
  fail "the stray folder is ignored without a word"
rm -rf "$work/in-tree"
cmake -S "$work/repo/app/shell/windows" -B "$work/in-tree" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCORVEL_FLUTTER_EPHEMERAL="$work/repo/app/shell/windows/flutter/ephemeral" \
  >"$work/in-tree.log" 2>&1 || fail "configuring with the switch naming it failed: $(tail "$work/in-tree.log")"
expect_eq "named by the switch, it is taken" "$(cached "$work/in-tree" CORVEL_FLUTTER_EPHEMERAL)" \
  "$work/repo/app/shell/windows/flutter/ephemeral"
