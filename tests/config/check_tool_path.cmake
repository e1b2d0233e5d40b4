# Script mode: validates TOOL as a tool path for a build targeting WINDOWS_TARGET (ON/OFF).
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(TOOL WINDOWS_TARGET)
set(WIN32 ${WINDOWS_TARGET})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ToolPathValidation.cmake)
native_mivo_validate_tool_path("${TOOL}")
message(STATUS "accepted: ${TOOL}")
