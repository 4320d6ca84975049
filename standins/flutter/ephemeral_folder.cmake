# Lays the Windows stand-in out as the Flutter tool's ephemeral folder, in
# <build>/standins/flutter/ephemeral: the engine's C headers, cpp_client_wrapper/,
# flutter_windows.dll, flutter_windows.dll.lib and icudtl.dat, and under .plugin_symlinks/ the
# stand-in plug-ins as plug-in packages' windows/ folders. Give that folder to the engine switch
# (CORVEL_FLUTTER_EPHEMERAL) to build corvel exactly as against a real Flutter SDK's folder.

set(FLUTTER_STANDIN_EPHEMERAL ${CMAKE_CURRENT_BINARY_DIR}/ephemeral
  CACHE INTERNAL "The stand-in laid out as a Flutter ephemeral folder")
set(out ${FLUTTER_STANDIN_EPHEMERAL})
set(src ${FLUTTER_STANDIN_EPHEMERAL_SOURCE})
set(plugins ${CMAKE_CURRENT_SOURCE_DIR}/plugins)

# The engine reads no ICU data; the file is there because the project names it.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/icudtl.dat "ICU data placeholder of the UI engine stand-in\n")

set(layout_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src}/flutter_export.h ${src}/flutter_messenger.h
    ${src}/flutter_plugin_registrar.h ${src}/flutter_texture_registrar.h ${src}/flutter_windows.h
    ${out}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${src}/cpp_client_wrapper ${out}/cpp_client_wrapper
  COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:flutter_windows>
    $<TARGET_LINKER_FILE:flutter_windows> ${CMAKE_CURRENT_BINARY_DIR}/icudtl.dat ${out})

# package:source:registration function (empty for the window-frame plug-in, a static library).
set(layout_plugins
  "bitsdojo_window_windows:bitsdojo_window.cpp:"
  "connectivity_plus:plugin_standin.cpp:ConnectivityPlusWindowsPluginRegisterWithRegistrar"
  "file_selector_windows:plugin_standin.cpp:FileSelectorWindowsRegisterWithRegistrar"
  "flutter_secure_storage_windows:plugin_standin.cpp:FlutterSecureStorageWindowsPluginRegisterWithRegistrar"
  "local_auth_windows:plugin_standin.cpp:LocalAuthPluginRegisterWithRegistrar"
  "screen_retriever_windows:plugin_standin.cpp:ScreenRetrieverWindowsPluginCApiRegisterWithRegistrar"
  "system_tray:plugin_standin.cpp:SystemTrayPluginRegisterWithRegistrar"
  "tray_manager:plugin_standin.cpp:TrayManagerPluginRegisterWithRegistrar"
  "url_launcher_windows:plugin_standin.cpp:UrlLauncherWindowsRegisterWithRegistrar"
  "window_manager:plugin_standin.cpp:WindowManagerPluginRegisterWithRegistrar"
  "wireguard_flutter:plugin_standin.cpp:WireguardFlutterPluginCApiRegisterWithRegistrar")
foreach(entry IN LISTS layout_plugins)
  string(REPLACE ":" ";" parts "${entry}")
  list(GET parts 0 package)
  list(GET parts 1 source)
  list(GET parts 2 function)
  if(function)
    set(kind SHARED)
    set(definitions "TARVO_PLUGIN_REGISTER=${function}")
    set(libraries "")
  else()
    set(kind STATIC)
    set(definitions "")
    set(libraries "user32")
  endif()
  set(staged ${CMAKE_CURRENT_BINARY_DIR}/plugin_layout/${package})
  configure_file(ephemeral_layout/plugin_CMakeLists.txt.in ${staged}/CMakeLists.txt @ONLY)
  set(folder ${out}/.plugin_symlinks/${package}/windows)
  list(APPEND layout_commands
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/include
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${staged}/CMakeLists.txt ${plugins}/${source}
      ${CMAKE_CURRENT_SOURCE_DIR}/include/flutter_test_driver.h ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${plugins}/include/${package}
      ${folder}/include/${package})
endforeach()

add_custom_target(flutter_standin_ephemeral ALL ${layout_commands} VERBATIM)
add_dependencies(flutter_standin_ephemeral flutter_windows)
