# The tool under test: an absolute path fixed when the suite is built. By default it is the stand-in `mivo`
# that this repository builds. The path is written verbatim into a JSON settings file in every check's home,
# so anything that would need escaping there is refused here, at configure time.
set(_default_tool "${CMAKE_BINARY_DIR}/bin/mivo${CMAKE_EXECUTABLE_SUFFIX}")
if(WIN32)
  # The settings file turns backslashes into forward slashes; name the stand-in the Windows way.
  string(REPLACE "/" "\\" _default_tool "${_default_tool}")
endif()
set(MIVO_TOOL_PATH "${_default_tool}" CACHE STRING "Absolute path of the mivo executable the suite drives")
if(MIVO_TOOL_PATH STREQUAL "")
  set(MIVO_TOOL_PATH "${_default_tool}" CACHE STRING "Absolute path of the mivo executable the suite drives" FORCE)
endif()

function(native_mivo_validate_tool_path path)
  string(REPLACE "\\" "/" _as_cmake "${path}")
  if(NOT IS_ABSOLUTE "${_as_cmake}")
    message(FATAL_ERROR "MIVO_TOOL_PATH must be an absolute path, got: ${path}")
  endif()
  if(path MATCHES "\"")
    message(FATAL_ERROR "MIVO_TOOL_PATH must not contain a double quote, got: ${path}")
  endif()
  if(NOT WIN32 AND path MATCHES "\\\\")
    message(FATAL_ERROR "MIVO_TOOL_PATH must not contain a backslash on this host, got: ${path}")
  endif()
  string(ASCII 127 _del)
  # CMake regexes have no escape for control characters; compare against each of them.
  foreach(_code RANGE 1 31)
    string(ASCII ${_code} _ctl)
    string(FIND "${path}" "${_ctl}" _at)
    if(NOT _at EQUAL -1)
      message(FATAL_ERROR "MIVO_TOOL_PATH must not contain control characters (code ${_code} found)")
    endif()
  endforeach()
  string(FIND "${path}" "${_del}" _at)
  if(NOT _at EQUAL -1)
    message(FATAL_ERROR "MIVO_TOOL_PATH must not contain control characters (code 127 found)")
  endif()
endfunction()

# Writes a translation unit that defines the tool path constant for one binary.
function(native_mivo_tool_path_source out_var path name)
  native_mivo_validate_tool_path("${path}")
  # The path becomes a C++ raw string; its delimiter cannot occur in a validated path.
  set(NATIVE_MIVO_TOOL_PATH_VALUE "${path}")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/tooling/tool_path.cpp.in" "${_out}" @ONLY)
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

native_mivo_validate_tool_path("${MIVO_TOOL_PATH}")
message(STATUS "native_mivo drives the tool at ${MIVO_TOOL_PATH}")
