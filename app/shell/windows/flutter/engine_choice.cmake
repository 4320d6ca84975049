# The engine switch: which UI engine corvel is built against.
#   empty   the UI engine stand-in (standins/flutter), built in the same tree (the default here)
#   folder  an ephemeral folder as the Flutter tool writes it (windows/flutter/ephemeral:
#           cpp_client_wrapper/, flutter_windows.h and its companions, flutter_windows.dll,
#           flutter_windows.dll.lib, icudtl.dat), or the stand-in laid out as one
# In a copy of windows/ inside a Flutter app the tool has written flutter/ephemeral before CMake
# runs, so that folder is the default there. In this repository's own folder such a folder is
# a stray (the tool run through a link): it is used only when the switch names it.
get_filename_component(corvel_flutter_managed "${CMAKE_CURRENT_LIST_DIR}" REALPATH)
get_filename_component(corvel_flutter_in_tree "${CORVEL_SOURCE_DIR}/app/shell/windows/flutter"
  REALPATH)
set(corvel_flutter_default "")
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/ephemeral/generated_config.cmake")
  if(corvel_flutter_managed STREQUAL corvel_flutter_in_tree)
    if(NOT CORVEL_FLUTTER_EPHEMERAL)
      message(STATUS "corvel: ignoring ${CMAKE_CURRENT_LIST_DIR}/ephemeral, a Flutter tool's "
        "folder inside the repository; set CORVEL_FLUTTER_EPHEMERAL to build against it")
    endif()
  else()
    set(corvel_flutter_default "${CMAKE_CURRENT_LIST_DIR}/ephemeral")
  endif()
endif()
set(CORVEL_FLUTTER_EPHEMERAL "${corvel_flutter_default}" CACHE PATH
  "The Flutter ephemeral folder corvel is built against; empty: the UI engine stand-in")
