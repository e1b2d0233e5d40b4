# native_mivo_discover_checks(<target>
#                             [TEST_PREFIX <prefix>]
#                             [TIMEOUT <seconds>]
#                             [EXTRA_ARGS <arg>...]
#                             [PROPERTIES <name> <value>...])
#
# Registers each check of a built native_mivo suite as a CTest test of its own, in the manner of GoogleTest's
# gtest_discover_tests: after every build of <target>, the suite is asked for its checks
# (`--list --format terse`, and `--list --ignored --format terse` for the ignored ones), and ctest then runs
# `<target> --exact NAME --test-threads 1 [EXTRA_ARGS...]` per check. So `ctest -R native_deliver`,
# `ctest -j`, `ctest --output-junit` and CTest's per-test timeouts work check by check.
#
#   TEST_PREFIX  put in front of every check's name to make the test's name (default: none)
#   TIMEOUT      CTest's bound per check in seconds (default 300). Keep it above NATIVE_MIVO_TIMEOUT (120 by
#                default): then a hanging tool is ended by the suite itself, which also removes the check's
#                temporary home, rather than by CTest, which kills the suite and leaves both behind.
#   EXTRA_ARGS   more words for every run, e.g. --show-output
#   PROPERTIES   test properties set on every test, as name/value pairs (e.g. LABELS acceptance)
#
# Ignored checks become tests with the DISABLED property. Until the target has been built once, a single
# placeholder test <prefix><target>_NOT_BUILT stands in for the checks and fails, saying so. When
# cross-compiling, each run goes through CMAKE_CROSSCOMPILING_EMULATOR (e.g. Wine), as the listing does.
set(_native_mivo_discovery_script "${CMAKE_CURRENT_LIST_DIR}/NativeMivoDiscoverChecks.cmake")

# The text of a CMake list whose every element is a bracket argument: read back by CMake, each element stays
# one word, whatever spaces or semicolons it holds.
function(_native_mivo_bracket_words out_var)
  set(_text "")
  foreach(_word IN LISTS ARGN)
    string(APPEND _text " [==[${_word}]==]")
  endforeach()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

function(native_mivo_discover_checks target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;TIMEOUT" "EXTRA_ARGS;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "native_mivo_discover_checks: unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "native_mivo_discover_checks: ${target} is not a target")
  endif()
  if(NOT DEFINED arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  if(NOT arg_TIMEOUT MATCHES "^[0-9]+$")
    message(FATAL_ERROR "native_mivo_discover_checks: TIMEOUT must be a whole number of seconds, got ${arg_TIMEOUT}")
  endif()
  list(LENGTH arg_PROPERTIES _property_words)
  math(EXPR _odd "${_property_words} % 2")
  if(_odd)
    message(FATAL_ERROR "native_mivo_discover_checks: PROPERTIES takes name/value pairs")
  endif()

  set(_list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks.cmake")
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  set(_settings_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_discovery_settings.cmake")

  # The settings go through a file rather than -D words: a custom command splits its words at semicolons,
  # and an emulator, extra arguments or property values may hold them.
  _native_mivo_bracket_words(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  _native_mivo_bracket_words(_extra ${arg_EXTRA_ARGS})
  _native_mivo_bracket_words(_properties ${arg_PROPERTIES})
  file(WRITE "${_settings_file}"
    "set(PREFIX [==[${arg_TEST_PREFIX}]==])\n"
    "set(TIMEOUT ${arg_TIMEOUT})\n"
    "set(EMULATOR_WORDS [===[${_emulator}]===])\n"
    "set(EXTRA_WORDS [===[${_extra}]===])\n"
    "set(PROPERTY_WORDS [===[${_properties}]===])\n"
    "set(EMULATOR${_emulator})\n")

  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${_list_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "SUITE=$<TARGET_FILE:${target}>"
            -D "SETTINGS=${_settings_file}"
            -D "OUTPUT=${_list_file}"
            -P "${_native_mivo_discovery_script}"
    COMMENT "Listing the checks of ${target} for CTest"
    VERBATIM)

  # CTest reads the generated list when it starts. Before the first build there is no list: a placeholder
  # test says so, rather than ctest quietly finding no checks.
  set(_placeholder "${arg_TEST_PREFIX}${target}_NOT_BUILT")
  file(WRITE "${_include_file}"
    "if(EXISTS [==[${_list_file}]==])\n"
    "  include([==[${_list_file}]==])\n"
    "else()\n"
    "  add_test([==[${_placeholder}]==] [==[${_placeholder}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include_file}")
endfunction()
