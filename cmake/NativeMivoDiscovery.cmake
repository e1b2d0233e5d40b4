# native_mivo_discover_checks(<target>
#                             [TEST_PREFIX <prefix>]
#                             [TIMEOUT <seconds>]
#                             [LABELS <label>...]
#                             [EXTRA_ARGS <arg>...]
#                             [PROPERTIES <name> <value>...])
#
# Registers each check of a built native_mivo suite as a CTest test of its own, in the manner of GoogleTest's
# gtest_discover_tests: after every build of <target>, the suite is asked for its checks
# (`--list --format terse`, and `--list --ignored --format terse` for the ignored ones), and ctest then runs
# `<target> --exact NAME --test-threads 1 [EXTRA_ARGS...]` per check. So `ctest -R native_deliver`,
# `ctest -L native_mivo`, `ctest -j`, `ctest --output-junit` and CTest's per-test timeouts work check by check.
# It may be called from any directory of the project, not only the one that defines <target>; the tests are
# registered in the calling directory. <target> may be an imported executable, such as an installed
# bin/native_mivo; to build a suite for a mivo of your own from the installed package, use native_mivo_add_suite
# (find_package(native_mivo CONFIG)), which calls this function.
#
#   TEST_PREFIX  put in front of every check's name to make the test's name (default: none)
#   TIMEOUT      CTest's bound per check in seconds (default 300). Keep it above NATIVE_MIVO_TIMEOUT (120 by
#                default): then a hanging tool is ended by the suite itself, which also removes the check's
#                temporary home, rather than by CTest, which kills the suite and leaves both behind.
#   LABELS       labels for every test, besides native_mivo, which each test always carries
#   EXTRA_ARGS   more words for every run, e.g. --show-output
#   PROPERTIES   test properties set on every test, as name/value pairs (a LABELS pair adds to the labels)
#
# A run that selects no check fails (its report says "running 0 tests"), so a check that was renamed or
# removed since the list was taken is a failure, not a silent pass. Ignored checks become tests with the
# DISABLED property. Until the target has been built once, a single placeholder test
# <prefix><target>_NOT_BUILT stands in for the checks and fails, saying so; a suite that lists no checks gives
# one failing test <prefix>NO_CHECKS. Run them with `ctest -L native_mivo --no-tests=error`, so that a
# selection of no tests fails too. When cross-compiling, each run goes through CMAKE_CROSSCOMPILING_EMULATOR
# (e.g. Wine), as the listing does.
# The text of a CMake list whose every element is a bracket argument: read back by CMake, each element stays
# one word, whatever spaces or semicolons it holds.
function(_native_mivo_bracket_words out_var)
  set(_text "")
  # By index: a word that holds a semicolon arrives as one argument, which `IN LISTS ARGN` would split.
  if(ARGC GREATER 1)
    math(EXPR _last "${ARGC} - 1")
    foreach(_index RANGE 1 ${_last})
      string(APPEND _text " [==[${ARGV${_index}}]==]")
    endforeach()
  endif()
  set(${out_var} "${_text}" PARENT_SCOPE)
endfunction()

function(native_mivo_discover_checks target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;TIMEOUT" "LABELS;EXTRA_ARGS;PROPERTIES")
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
  # Labels add up: native_mivo, LABELS, and any LABELS pair among the properties (which would otherwise
  # replace the others).
  set(_labels native_mivo ${arg_LABELS})
  set(_environment_changes "")
  set(_properties "")
  set(_name "")
  foreach(_word IN LISTS arg_PROPERTIES)
    if(_name STREQUAL "")
      set(_name "${_word}")
      continue()
    endif()
    if(_name STREQUAL "LABELS")
      list(APPEND _labels ${_word})
    elseif(_name STREQUAL "ENVIRONMENT_MODIFICATION")
      # Joined with the run id that every check is given (below).
      list(APPEND _environment_changes ${_word})
    else()
      # A value that is a list (ENVIRONMENT "A=1;B=2") stays one value.
      string(REPLACE ";" "\\;" _value "${_word}")
      list(APPEND _properties "${_name}" "${_value}")
    endif()
    set(_name "")
  endforeach()
  list(REMOVE_DUPLICATES _labels)

  # One set of files per call, named after the target and the prefix, in the calling directory.
  set(_id "${target}")
  if(NOT arg_TEST_PREFIX STREQUAL "")
    string(MAKE_C_IDENTIFIER "${target}_${arg_TEST_PREFIX}" _id)
  endif()
  set(_list_file "${CMAKE_CURRENT_BINARY_DIR}/${_id}_checks.cmake")
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${_id}_include.cmake")
  set(_settings_file "${CMAKE_CURRENT_BINARY_DIR}/${_id}_discovery_settings.cmake")

  # The settings go through a file rather than -D words: a custom command splits its words at semicolons,
  # and an emulator, extra arguments or property values may hold them.
  _native_mivo_bracket_words(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  _native_mivo_bracket_words(_extra ${arg_EXTRA_ARGS})
  _native_mivo_bracket_words(_property_text ${_properties})
  file(WRITE "${_settings_file}.new"
    "set(PREFIX [==[${arg_TEST_PREFIX}]==])\n"
    "set(TIMEOUT ${arg_TIMEOUT})\n"
    "set(LABELS [==[${_labels}]==])\n"
    "set(EMULATOR_WORDS [===[${_emulator}]===])\n"
    "set(EXTRA_WORDS [===[${_extra}]===])\n"
    "set(PROPERTY_WORDS [===[${_property_text}]===])\n"
    "set(ENVIRONMENT_CHANGES [==[${_environment_changes}]==])\n"
    "set(EMULATOR${_emulator})\n")
  # Rewritten only when it changes, so that configuring again does not make every listing step rerun.
  configure_file("${_settings_file}.new" "${_settings_file}" COPYONLY)

  # Read where the function is defined: a variable set beside it would not reach a parent project's scope.
  set(_native_mivo_discovery_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/NativeMivoWriteCheckTests.cmake")
  set(_list_command
    "${CMAKE_COMMAND}"
    -D "SUITE=$<TARGET_FILE:${target}>"
    -D "SETTINGS=${_settings_file}"
    -D "OUTPUT=${_list_file}"
    -P "${_native_mivo_discovery_script}")
  get_target_property(_target_dir ${target} BINARY_DIR)
  get_target_property(_imported ${target} IMPORTED)
  # An imported suite (an installed one, say) is not built here: its listing follows its file.
  set(_target_dependency ${target})
  if(_imported)
    set(_target_dependency "")
  endif()
  if(_target_dir STREQUAL CMAKE_CURRENT_BINARY_DIR AND NOT _imported)
    # After every link of the suite, even when only the suite is built.
    add_custom_command(
      TARGET ${target} POST_BUILD
      BYPRODUCTS "${_list_file}"
      COMMAND ${_list_command}
      COMMENT "Listing the checks of ${target} for CTest"
      VERBATIM)
  else()
    # A POST_BUILD step belongs to the directory that defines the target, and an imported suite (one built
    # elsewhere, e.g. an installed bin/native_mivo) has none: a step of the build of its own follows each new
    # suite.
    add_custom_command(
      OUTPUT "${_list_file}"
      COMMAND ${_list_command}
      DEPENDS ${_target_dependency} "$<TARGET_FILE:${target}>" "${_settings_file}"
              "${_native_mivo_discovery_script}"
      COMMENT "Listing the checks of ${target} for CTest"
      VERBATIM)
    add_custom_target(${_id}_list_checks ALL DEPENDS "${_list_file}")
  endif()

  # CTest reads the generated list when it starts. Before the first build there is no list: a placeholder
  # test says so, rather than ctest quietly finding no checks.
  #
  # Every check of one ctest invocation gets the same run id, NATIVE_MIVO_CTEST_RUN, made when ctest reads its
  # test files (once per ctest process: a global property holds it across directories and suites). With
  # NATIVE_MIVO_ARTIFACTS, each check's process then writes reports of its own that carry the id, and removes
  # those of other runs, so that the directory's reports hold exactly this invocation's checks.
  set(_placeholder "${arg_TEST_PREFIX}${target}_NOT_BUILT")
  file(WRITE "${_include_file}"
    "get_property(_native_mivo_ctest_run GLOBAL PROPERTY NATIVE_MIVO_CTEST_RUN)\n"
    "if(NOT _native_mivo_ctest_run)\n"
    "  string(TIMESTAMP _native_mivo_ctest_run \"%Y%m%dT%H%M%SZ\" UTC)\n"
    "  string(RANDOM LENGTH 12 ALPHABET 0123456789abcdef _native_mivo_random)\n"
    "  string(APPEND _native_mivo_ctest_run \"-\${_native_mivo_random}\")\n"
    "  set_property(GLOBAL PROPERTY NATIVE_MIVO_CTEST_RUN \"\${_native_mivo_ctest_run}\")\n"
    "endif()\n"
    "if(EXISTS [==[${_list_file}]==])\n"
    "  include([==[${_list_file}]==])\n"
    "else()\n"
    "  add_test([==[${_placeholder}]==] [==[${_placeholder}]==])\n"
    "  set_tests_properties([==[${_placeholder}]==] PROPERTIES LABELS [==[${_labels}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include_file}")
endfunction()
