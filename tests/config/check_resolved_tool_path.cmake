# Script mode: runs the build-time step that turns a resolved tool path (RESOLVED) into the tool path source,
# as the build does for a generator expression, and shows the path the source defines.
file(REMOVE_RECURSE "${WORK_DIR}")
file(WRITE "${WORK_DIR}/resolved.path" "${RESOLVED}")
set(root "${CMAKE_CURRENT_LIST_DIR}/../..")
execute_process(COMMAND "${CMAKE_COMMAND}" -D "INPUT=${WORK_DIR}/resolved.path"
                        -D "TEMPLATE=${root}/tooling/tool_path.cpp.in" -D "OUTPUT=${WORK_DIR}/tool_path.cpp"
                        -D "TARGET_WINDOWS=OFF" -P "${root}/cmake/ToolPathSource.cmake"
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "refused: ${err}")
endif()
file(READ "${WORK_DIR}/tool_path.cpp" source)
if(NOT source MATCHES "R\"native_mivo_path\\(([^)]*)\\)native_mivo_path\"")
  message(FATAL_ERROR "the source defines no tool path:\n${source}")
endif()
message(STATUS "accepted: ${CMAKE_MATCH_1}")
