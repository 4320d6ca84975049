# The engine switch: which UI engine corvel is built against.
#   empty   the UI engine stand-in (standins/flutter), built in the same tree (the default here)
#   folder  an ephemeral folder as the Flutter tool writes it (windows/flutter/ephemeral:
#           cpp_client_wrapper/, flutter_windows.h and its companions, flutter_windows.dll,
#           flutter_windows.dll.lib, icudtl.dat), or the stand-in laid out as one
# In a Flutter app's windows/ folder the tool has written flutter/ephemeral before CMake runs,
# so that folder is the default there.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/ephemeral/generated_config.cmake")
  set(corvel_flutter_default "${CMAKE_CURRENT_LIST_DIR}/ephemeral")
else()
  set(corvel_flutter_default "")
endif()
set(CORVEL_FLUTTER_EPHEMERAL "${corvel_flutter_default}" CACHE PATH
  "The Flutter ephemeral folder corvel is built against; empty: the UI engine stand-in")
