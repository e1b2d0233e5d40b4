# native_mivo_add_suite(<name>
#                       TOOL <absolute path or generator expression>
#                       [TEST_PREFIX <prefix>]
#                       [TIMEOUT <seconds>]
#                       [LABELS <label>...]
#                       [EXTRA_ARGS <arg>...]
#                       [PROPERTIES <name> <value>...])
#
# Given by the installed package (find_package(native_mivo CONFIG)): builds the executable <name>, the suite of
# this native_mivo version driving the mivo at TOOL, and registers each of its checks as a CTest test of its own
# with native_mivo_discover_checks (NativeMivoDiscovery.cmake), whose options the others are; every test
# carries the label native_mivo. Only the source that names the tool is compiled: the suite itself comes from
# the installed libraries (native_mivo::main and what it links).
#
#   TOOL  the mivo the suite drives: an absolute path, or a generator expression that the build resolves, such
#         as $<TARGET_FILE:mivo> for a target of the calling project, which is then built before the suite.
#         It is refused, as MIVO_TOOL_PATH is in the suite's own build, when it is relative or holds a double
#         quote, a backslash (except on Windows) or a control character.
#
# The tests are registered in the calling directory; as for add_test, enable_testing() (or include(CTest)) must
# have been called in the top directory.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/NativeMivoToolPath.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/NativeMivoDiscovery.cmake)

function(native_mivo_add_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TOOL;TEST_PREFIX;TIMEOUT" "LABELS;EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "native_mivo_add_suite: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED arg_TOOL OR arg_TOOL STREQUAL "")
    message(FATAL_ERROR "native_mivo_add_suite(${name}): TOOL is required: the mivo the suite drives, an "
                        "absolute path or a generator expression such as $<TARGET_FILE:mivo>")
  endif()
  if(NOT TARGET native_mivo::main)
    message(FATAL_ERROR "native_mivo_add_suite: the target native_mivo::main is missing; "
                        "call find_package(native_mivo CONFIG REQUIRED) first")
  endif()

  native_mivo_tool_path_source(_source "${arg_TOOL}" ${name}_tool_path)
  add_executable(${name} "${_source}")
  target_link_libraries(${name} PRIVATE native_mivo::main)
  # A plain build can run the suite: the tool it drives is built first when it is a target of this project
  # (which may be defined after this call).
  if(arg_TOOL MATCHES "^\\$<TARGET_FILE:([^>$]+)>$")
    add_dependencies(${name} ${CMAKE_MATCH_1})
  endif()

  set(_options "")
  foreach(_keyword TEST_PREFIX TIMEOUT)
    if(DEFINED arg_${_keyword})
      list(APPEND _options ${_keyword} "${arg_${_keyword}}")
    endif()
  endforeach()
  native_mivo_discover_checks(${name} ${_options}
                              LABELS ${arg_LABELS} EXTRA_ARGS ${arg_EXTRA_ARGS} PROPERTIES ${arg_PROPERTIES})
endfunction()
