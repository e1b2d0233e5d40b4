# The tool under test: fixed when the suite is built. By default it is the stand-in `mivo` that this project
# builds. MIVO_TOOL_PATH is either an absolute path or a generator expression that the build resolves, such as
# $<TARGET_FILE:mivo> for a parent project's own target. The path is written verbatim into a JSON settings
# file in every check's home, so anything that would need escaping there is refused: a plain path when
# configuring, a generator expression when it has been resolved, while building.
include(${CMAKE_CURRENT_LIST_DIR}/NativeMivoToolPath.cmake)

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
