# Script mode, run after each build of a suite: writes one add_test per check the suite lists.
# Inputs: SUITE, EMULATOR (may be empty), PREFIX, TIMEOUT, PROPERTIES, OUTPUT.
set(_command ${EMULATOR} "${SUITE}" --list --format terse)
execute_process(
  COMMAND ${_command}
  OUTPUT_VARIABLE _listing
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _status)
if(NOT _status EQUAL 0)
  message(FATAL_ERROR "could not list the checks of ${SUITE} (status ${_status}): ${_errors}")
endif()

string(REPLACE "\r\n" "\n" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_script "# Generated from `${SUITE} --list --format terse`; do not edit.\n")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^([A-Za-z0-9_]+): test$")
    continue()
  endif()
  set(_name "${CMAKE_MATCH_1}")
  string(APPEND _script
    "add_test([=[${PREFIX}${_name}]=] ${EMULATOR} [=[${SUITE}]=] --exact [=[${_name}]=] --test-threads 1)\n"
    "set_tests_properties([=[${PREFIX}${_name}]=] PROPERTIES TIMEOUT ${TIMEOUT} ${PROPERTIES})\n")
  math(EXPR _count "${_count} + 1")
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "${SUITE} listed no checks")
endif()
file(WRITE "${OUTPUT}" "${_script}")
