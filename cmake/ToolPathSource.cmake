# Script mode, run while building: writes the tool path source for a MIVO_TOOL_PATH that was a generator
# expression, once the build system has resolved it. Inputs: INPUT (a file holding the resolved path), TEMPLATE,
# OUTPUT, TARGET_WINDOWS (whether the suite is built for Windows).
cmake_minimum_required(VERSION 3.25)
set(WIN32 ${TARGET_WINDOWS})
include("${CMAKE_CURRENT_LIST_DIR}/ToolPathValidation.cmake")
file(READ "${INPUT}" _path)
native_mivo_write_tool_path_source("${_path}" "${TEMPLATE}" "${OUTPUT}")
