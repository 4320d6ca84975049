# Makes the project's version available to code (tarvo/version.h through tarvo_version), to
# version resources (tarvo_version_resource) and to scripts (tarvo-version.txt in the build).
set(TARVO_VERSION_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version/version.h.in
  ${TARVO_VERSION_DIR}/tarvo/version.h @ONLY)
file(WRITE ${CMAKE_BINARY_DIR}/tarvo-version.txt "${PROJECT_VERSION}\n")

add_library(tarvo_version INTERFACE)
target_include_directories(tarvo_version INTERFACE ${TARVO_VERSION_DIR})
# Tells resource scripts that the header exists (a runner built outside this tree has none).
target_compile_definitions(tarvo_version INTERFACE TARVO_VERSION_HEADER)

# Gives `target` a VERSIONINFO resource with the project's version (Windows only).
function(tarvo_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(TARVO_FILE_DESCRIPTION "${description}")
  set(TARVO_INTERNAL_NAME "${target}")
  set(TARVO_ORIGINAL_FILENAME "${target}.exe")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version/version.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  target_link_libraries(${target} PRIVATE tarvo_version)
endfunction()
