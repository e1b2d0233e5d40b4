# Script mode, run after each build of a suite: writes one add_test per check the suite lists.
# Inputs: SUITE (the built suite), SETTINGS (written by native_mivo_discover_checks: PREFIX, TIMEOUT, LABELS,
# EMULATOR, EMULATOR_WORDS, EXTRA_WORDS, PROPERTY_WORDS), OUTPUT (the CTest script to write).
cmake_minimum_required(VERSION 3.25)
include("${SETTINGS}")

# The names of the checks that `SUITE --list [more words] --format terse` prints, one "NAME: test" line each.
function(_native_mivo_list out_var)
  execute_process(
    COMMAND ${EMULATOR} "${SUITE}" --list ${ARGN} --format terse
    OUTPUT_VARIABLE _listing
    ERROR_VARIABLE _errors
    RESULT_VARIABLE _status)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "could not list the checks of ${SUITE} (status ${_status}): ${_errors}")
  endif()
  string(REPLACE "\r\n" "\n" _listing "${_listing}")
  string(REPLACE "\n" ";" _lines "${_listing}")
  set(_names "")
  foreach(_line IN LISTS _lines)
    # Check names are identifiers; the summary line ("N tests, 0 benchmarks") and empty lines are not checks.
    if(_line MATCHES "^([A-Za-z0-9_]+): test$")
      list(APPEND _names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_var} "${_names}" PARENT_SCOPE)
endfunction()

_native_mivo_list(_checks)
_native_mivo_list(_ignored --ignored)
if(NOT DEFINED LABELS)
  set(LABELS native_mivo)
endif()

# Written only when it changes, so that an unchanged suite does not make CTest's inputs look new.
function(_native_mivo_write_list script)
  set(_old "")
  if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" _old)
  endif()
  if(NOT _old STREQUAL script)
    file(WRITE "${OUTPUT}" "${script}")
  endif()
endfunction()

# A suite that lists no check would make `ctest -L native_mivo` an empty pass: one failing test says so instead.
list(LENGTH _checks _count)
if(_count EQUAL 0)
  message(WARNING "${SUITE} listed no checks; ctest will report the test ${PREFIX}NO_CHECKS as failed")
  set(_test "[==[${PREFIX}NO_CHECKS]==]")
  string(CONCAT _script
    "# Generated from `${SUITE} --list --format terse`, which listed no checks; do not edit.\n"
    "add_test(${_test} [==[${CMAKE_COMMAND}]==] -E echo [==[${SUITE} listed no checks: nothing would be tested]==])\n"
    "set_tests_properties(${_test} PROPERTIES LABELS [==[${LABELS}]==] FAIL_REGULAR_EXPRESSION [==[listed no checks]==])\n")
  _native_mivo_write_list("${_script}")
  return()
endif()

# A run whose report starts with no check at all (pretty or terse: "running 0 tests"; json: a test_count of 0;
# junit: a test suite of 0 tests) selected nothing: the check it names is gone, and the test fails.
set(_nothing_run [==[running 0 tests|"test_count": 0[,} ]|<testsuite [^>]* tests="0"]==])
# The run id of the ctest invocation (NativeMivoDiscovery.cmake), read when ctest includes this file, joined
# with the changes asked for in PROPERTIES.
string(REPLACE "\\" "\\\\" _changes "${ENVIRONMENT_CHANGES}")
string(REPLACE "\"" "\\\"" _changes "${_changes}")
string(REPLACE "$" "\\$" _changes "${_changes}")
if(NOT _changes STREQUAL "")
  string(APPEND _changes ";")
endif()
string(APPEND _changes "NATIVE_MIVO_CTEST_RUN=set:\${_native_mivo_ctest_run}")
set(_script "# Generated from `${SUITE} --list --format terse`; do not edit.\n")
foreach(_name IN LISTS _checks)
  set(_test "[==[${PREFIX}${_name}]==]")
  string(APPEND _script
    "add_test(${_test}${EMULATOR_WORDS} [==[${SUITE}]==] --exact [==[${_name}]==] --test-threads 1${EXTRA_WORDS})\n"
    "set_tests_properties(${_test} PROPERTIES TIMEOUT ${TIMEOUT} LABELS [==[${LABELS}]==] "
    "FAIL_REGULAR_EXPRESSION [===[${_nothing_run}]===] ENVIRONMENT_MODIFICATION \"${_changes}\"${PROPERTY_WORDS})\n")
  if(_name IN_LIST _ignored)
    string(APPEND _script "set_tests_properties(${_test} PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()
_native_mivo_write_list("${_script}")
