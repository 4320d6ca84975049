# Settings of corvel's runner build, shared by the repository's build and the windows/ folder
# configured on its own (app/shell/windows), where nothing of the repository's top level runs.

if(CORVEL_RUNNER_STANDALONE)
  set(CMAKE_CXX_STANDARD 20)
  set(CMAKE_CXX_STANDARD_REQUIRED ON)
  set(CMAKE_CXX_EXTENSIONS OFF)
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN
    NOMINMAX)
  if(MINGW)
    add_compile_options(-Wall -Wextra -Wpedantic)
    # Each .exe must stand alone: no libstdc++/libgcc/winpthread DLLs beside it.
    add_link_options(-static -static-libgcc -static-libstdc++)
  endif()
endif()

# What the Flutter tool's template applies to the runner, the wrapper and the plug-ins, in
# C++20 (corvel's language level) and for either compiler.
function(apply_standard_settings TARGET)
  target_compile_features(${TARGET} PUBLIC cxx_std_20)
  if(MSVC)
    target_compile_options(${TARGET} PRIVATE /W4 /wd4100 /EHsc)
    target_compile_definitions(${TARGET} PRIVATE "$<$<CONFIG:Debug>:_DEBUG>")
  endif()
endfunction()
