# The tool under test: fixed when the suite is built. By default it is the stand-in `mivo` that this project
# builds. MIVO_TOOL_PATH is either an absolute path or a generator expression that the build resolves, such as
# $<TARGET_FILE:mivo> for a parent project's own target. The path is written verbatim into a JSON settings
# file in every check's home, so anything that would need escaping there is refused: a plain path when
# configuring, a generator expression when it has been resolved, while building.
include(${CMAKE_CURRENT_LIST_DIR}/ToolPathValidation.cmake)

set(NATIVE_MIVO_STANDIN_PATH "${PROJECT_BINARY_DIR}/bin/mivo${CMAKE_EXECUTABLE_SUFFIX}")
set(MIVO_TOOL_PATH "${NATIVE_MIVO_STANDIN_PATH}" CACHE STRING
    "The mivo executable the suite drives: an absolute path or a generator expression; empty: the stand-in")
# Empty is the way back to the stand-in after a custom path (-DMIVO_TOOL_PATH=).
if(MIVO_TOOL_PATH STREQUAL "")
  set(MIVO_TOOL_PATH "${NATIVE_MIVO_STANDIN_PATH}" CACHE STRING
      "The mivo executable the suite drives: an absolute path or a generator expression; empty: the stand-in"
      FORCE)
  # A parent's empty normal variable would hide the cache entry.
  set(MIVO_TOOL_PATH "${NATIVE_MIVO_STANDIN_PATH}")
endif()
if(MIVO_TOOL_PATH STREQUAL NATIVE_MIVO_STANDIN_PATH)
  set(NATIVE_MIVO_TOOL_IS_STANDIN TRUE)
else()
  set(NATIVE_MIVO_TOOL_IS_STANDIN FALSE)
endif()

# Writes a translation unit that defines the tool path constant for one binary; `out_var` receives its path.
# The source is an output of the build when `path` is a generator expression, so the binary is rebuilt
# whenever the resolved path changes.
function(native_mivo_tool_path_source out_var path name)
  set(_template "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tooling/tool_path.cpp.in")
  set(_scripts "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  if(NOT path MATCHES "\\$<")
    native_mivo_write_tool_path_source("${path}" "${_template}" "${_out}")
  else()
    # Written at generate time, and only when its content changes; the source follows it while building.
    set(_resolved "${CMAKE_CURRENT_BINARY_DIR}/${name}-$<CONFIG>.path")
    file(GENERATE OUTPUT "${_resolved}" CONTENT "${path}")
    set(_windows OFF)
    if(WIN32)
      set(_windows ON)
    endif()
    add_custom_command(
      OUTPUT "${_out}"
      COMMAND "${CMAKE_COMMAND}" -D "INPUT=${_resolved}" -D "TEMPLATE=${_template}" -D "OUTPUT=${_out}"
              -D "TARGET_WINDOWS=${_windows}" -P "${_scripts}/ToolPathSource.cmake"
      DEPENDS "${_resolved}" "${_template}" "${_scripts}/ToolPathSource.cmake"
              "${_scripts}/ToolPathValidation.cmake"
      COMMENT "Resolving the tool path of ${name}"
      VERBATIM)
  endif()
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

if(MIVO_TOOL_PATH MATCHES "\\$<")
  message(STATUS "native_mivo drives the tool at ${MIVO_TOOL_PATH} (resolved while building)")
else()
  native_mivo_target_path(_tool_as_seen "${MIVO_TOOL_PATH}")
  native_mivo_validate_tool_path("${_tool_as_seen}")
  message(STATUS "native_mivo drives the tool at ${_tool_as_seen}")
  if(NOT NATIVE_MIVO_TOOL_IS_STANDIN)
    message(STATUS "native_mivo: to drive the stand-in again, configure with -DMIVO_TOOL_PATH= (empty)")
  endif()
endif()
