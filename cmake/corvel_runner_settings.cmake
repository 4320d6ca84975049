# Settings of corvel's runner build, shared by the repository's build and the windows/ folder
# configured on its own (app/shell/windows), where nothing of the repository's top level runs.

# What corvel's own code is compiled with on Windows. Configured on its own, the windows/
# folder gives these only to corvel's own folders and targets: the Flutter folder and the
# plug-ins get the template's settings alone (MSVC's /std:c++20 implies /permissive-, which
# published plug-in sources do not all pass).
set(CORVEL_OWN_DEFINITIONS _WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

if(CORVEL_RUNNER_STANDALONE)
  # As the template: Unicode for every target.
  add_definitions(-DUNICODE -D_UNICODE)
  if(MINGW)
    add_compile_options(-Wall -Wextra -Wpedantic)
    # Each .exe must stand alone: no libstdc++/libgcc/winpthread DLLs beside it.
    add_link_options(-static -static-libgcc -static-libstdc++)
  endif()
endif()

# One of corvel's own folders, in C++20 with its definitions.
macro(corvel_own_subdirectory)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  get_directory_property(corvel_saved_definitions COMPILE_DEFINITIONS)
  add_compile_definitions(${CORVEL_OWN_DEFINITIONS})
  add_subdirectory(${ARGN})
  set_directory_properties(PROPERTIES COMPILE_DEFINITIONS "${corvel_saved_definitions}")
  unset(CMAKE_CXX_STANDARD)
  unset(CMAKE_CXX_STANDARD_REQUIRED)
  unset(CMAKE_CXX_EXTENSIONS)
endmacro()

# What the Flutter tool's template applies to the runner, the wrapper and the plug-ins: its
# C++17 (a target of corvel's own asks for C++20 itself), for either compiler.
function(apply_standard_settings TARGET)
  target_compile_features(${TARGET} PUBLIC cxx_std_17)
  if(MSVC)
    target_compile_options(${TARGET} PRIVATE /W4 /wd4100 /EHsc)
    target_compile_definitions(${TARGET} PRIVATE "$<$<CONFIG:Debug>:_DEBUG>")
  endif()
endfunction()
