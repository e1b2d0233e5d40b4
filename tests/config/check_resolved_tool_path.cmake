# Script mode: runs the build-time step that turns a resolved tool path (RESOLVED) into the tool path source,
# as the build does for a generator expression, and shows the path the source defines.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(RESOLVED WORK_DIR)
fresh_directory("${WORK_DIR}")
file(WRITE "${WORK_DIR}/resolved.path" "${RESOLVED}")
set(root "${CMAKE_CURRENT_LIST_DIR}/../..")
run("making the tool path source" "${CMAKE_COMMAND}" -D "INPUT=${WORK_DIR}/resolved.path"
    -D "TEMPLATE=${root}/tooling/tool_path.cpp.in" -D "OUTPUT=${WORK_DIR}/tool_path.cpp"
    -D "TARGET_WINDOWS=OFF" -P "${root}/cmake/ToolPathSource.cmake")
file(READ "${WORK_DIR}/tool_path.cpp" source)
if(NOT source MATCHES "R\"native_mivo_path\\(([^)]*)\\)native_mivo_path\"")
  message(FATAL_ERROR "the source defines no tool path:\n${source}")
endif()
message(STATUS "accepted: ${CMAKE_MATCH_1}")
