# Script mode: validates TOOL as a tool path for a build targeting WINDOWS_TARGET (ON/OFF).
set(WIN32 ${WINDOWS_TARGET})
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/ToolPathValidation.cmake)
native_mivo_validate_tool_path("${TOOL}")
message(STATUS "accepted: ${TOOL}")
