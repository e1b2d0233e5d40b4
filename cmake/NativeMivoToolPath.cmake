# native_mivo_tool_path_source(<out_var> <path> <name>): the source that names the tool one suite binary drives.
# Used by this project's build and, installed beside ToolPathValidation.cmake, ToolPathSource.cmake and
# ../tooling/tool_path.cpp.in, by native_mivo_add_suite in projects that build a suite from the installed
# libraries; the same relative layout holds in the source tree and under share/native_mivo.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/ToolPathValidation.cmake)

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
