#
# Generated file, do not edit.
#
# The plug-in build rules in the form the Flutter tool writes from the UI's plug-in list: each
# package's windows/ folder under the ephemeral folder's .plugin_symlinks, linked into the
# runner. In a Flutter app the tool rewrites this file. Plug-in targets that already exist (the
# UI engine stand-in's, in the repository's own build) are used as they are.

list(APPEND FLUTTER_PLUGIN_LIST
  bitsdojo_window_windows
  connectivity_plus
  file_selector_windows
  flutter_secure_storage_windows
  local_auth_windows
  screen_retriever_windows
  system_tray
  tray_manager
  url_launcher_windows
  window_manager
  wireguard_flutter
)

list(APPEND FLUTTER_FFI_PLUGIN_LIST
)

if(CORVEL_FLUTTER_EPHEMERAL)
  set(flutter_plugin_root "${CORVEL_FLUTTER_EPHEMERAL}/.plugin_symlinks")
else()
  set(flutter_plugin_root "${CMAKE_CURRENT_LIST_DIR}/ephemeral/.plugin_symlinks")
endif()

set(PLUGIN_BUNDLED_LIBRARIES)

foreach(plugin ${FLUTTER_PLUGIN_LIST})
  if(NOT TARGET ${plugin}_plugin)
    add_subdirectory(${flutter_plugin_root}/${plugin}/windows plugins/${plugin})
  endif()
  target_link_libraries(${BINARY_NAME} PRIVATE ${plugin}_plugin)
  get_target_property(plugin_type ${plugin}_plugin TYPE)
  if(plugin_type STREQUAL "SHARED_LIBRARY")
    list(APPEND PLUGIN_BUNDLED_LIBRARIES $<TARGET_FILE:${plugin}_plugin>)
  endif()
  list(APPEND PLUGIN_BUNDLED_LIBRARIES ${${plugin}_bundled_libraries})
endforeach(plugin)

foreach(ffi_plugin ${FLUTTER_FFI_PLUGIN_LIST})
  add_subdirectory(${flutter_plugin_root}/${ffi_plugin}/windows plugins/${ffi_plugin})
  list(APPEND PLUGIN_BUNDLED_LIBRARIES ${${ffi_plugin}_bundled_libraries})
endforeach(ffi_plugin)
