# The tool under test: an absolute path fixed when the suite is built. By default it is the stand-in `mivo`
# that this repository builds. The path is written verbatim into a JSON settings file in every check's home,
# so anything that would need escaping there is refused here, at configure time.

# A path as the built program sees it. Built for Windows on a Unix host, the program runs under Wine, which
# shows the Unix root as drive Z:; Windows paths are written with backslashes, so that the settings file's
# conversion to forward slashes is exercised.
function(native_mivo_target_path out_var path)
  if(WIN32)
    if(CMAKE_HOST_UNIX AND path MATCHES "^/")
      set(path "Z:${path}")
    endif()
    string(REPLACE "/" "\\" path "${path}")
  endif()
  set(${out_var} "${path}" PARENT_SCOPE)
endfunction()

native_mivo_target_path(_default_tool "${CMAKE_BINARY_DIR}/bin/mivo${CMAKE_EXECUTABLE_SUFFIX}")
set(MIVO_TOOL_PATH "${_default_tool}" CACHE STRING "Absolute path of the mivo executable the suite drives")
if(MIVO_TOOL_PATH STREQUAL "")
  set(MIVO_TOOL_PATH "${_default_tool}" CACHE STRING "Absolute path of the mivo executable the suite drives" FORCE)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/ToolPathValidation.cmake)

# Writes a translation unit that defines the tool path constant for one binary.
function(native_mivo_tool_path_source out_var path name)
  native_mivo_target_path(path "${path}")
  native_mivo_validate_tool_path("${path}")
  # The path becomes a C++ raw string; its delimiter cannot occur in a validated path.
  set(NATIVE_MIVO_TOOL_PATH_VALUE "${path}")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/tooling/tool_path.cpp.in" "${_out}" @ONLY)
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

native_mivo_target_path(_tool_as_seen "${MIVO_TOOL_PATH}")
native_mivo_validate_tool_path("${_tool_as_seen}")
message(STATUS "native_mivo drives the tool at ${_tool_as_seen}")
