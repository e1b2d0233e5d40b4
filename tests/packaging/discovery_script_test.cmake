# Script mode: NativeMivoWriteCheckTests.cmake, run on a stand-in suite (a shell script that lists two checks,
# one of them ignored), writes tests that ctest reads back word for word: a prefix, an emulator of two words
# (one with a space), extra arguments and property values holding spaces and semicolons.
# Inputs: CTEST, GENERATOR, WORK_DIR (emptied).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(CTEST GENERATOR WORK_DIR)
fresh_directory("${WORK_DIR}")
set(suite "${WORK_DIR}/fake suite.sh")
file(WRITE "${suite}" [=[#!/bin/sh
case "$*" in
  "--list --format terse") printf 'alpha_check: test\nbeta_check: test\n\n2 tests, 0 benchmarks\n' ;;
  "--list --ignored --format terse") printf 'beta_check: test\n' ;;
  *) echo "unexpected arguments: $*" >&2; exit 2 ;;
esac
]=])
file(CHMOD "${suite}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# The emulator is env with one assignment: it runs the suite with a variable set.
file(WRITE "${WORK_DIR}/settings.cmake" [====[
set(PREFIX [==[acc.]==])
set(TIMEOUT 42)
set(EMULATOR_WORDS [===[ [==[/usr/bin/env]==] [==[A=b c]==]]===])
set(EXTRA_WORDS [===[ [==[--show-output]==]]===])
set(LABELS [==[native_mivo;acceptance;slow]==])
set(PROPERTY_WORDS [===[ [==[ENVIRONMENT]==] [==[X=1 2]==]]===])
set(EMULATOR [==[/usr/bin/env]==] [==[A=b c]==])
]====])
set(output "${WORK_DIR}/checks.cmake")
run("the generator" "${CMAKE_COMMAND}" -D "SUITE=${suite}" -D "SETTINGS=${WORK_DIR}/settings.cmake"
    -D "OUTPUT=${output}" -P "${GENERATOR}")
file(WRITE "${WORK_DIR}/CTestTestfile.cmake" "include([==[${output}]==])\n")
run("ctest reading the generated tests" "${CTEST}" --test-dir "${WORK_DIR}" --show-only=json-v1)
set(json "${out}")
string(JSON count LENGTH "${json}" tests)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "expected 2 tests, ctest lists ${count}:\n${json}")
endif()

function(expect_test index name disabled)
  string(JSON got GET "${json}" tests ${index} name)
  if(NOT got STREQUAL name)
    message(FATAL_ERROR "test ${index} is named ${got}, not ${name}")
  endif()
  set(expected /usr/bin/env "A=b c" "${suite}" --exact "${name}" --test-threads 1 --show-output)
  string(REPLACE "acc." "" check "${name}")
  list(TRANSFORM expected REPLACE "^${name}$" "${check}")
  ctest_json_command(command "${json}" ${index})
  if(NOT command STREQUAL expected)
    message(FATAL_ERROR "${name} runs\n  ${command}\nnot\n  ${expected}")
  endif()
  set(found "")
  string(JSON props LENGTH "${json}" tests ${index} properties)
  math(EXPR last "${props} - 1")
  foreach(p RANGE ${last})
    string(JSON pname GET "${json}" tests ${index} properties ${p} name)
    string(JSON pvalue GET "${json}" tests ${index} properties ${p} value)
    list(APPEND found "${pname}=${pvalue}")
  endforeach()
  set(wanted "TIMEOUT=42" "ENVIRONMENT=[\"X=1 2\"]" "LABELS=[\"acceptance\",\"native_mivo\",\"slow\"]"
             "FAIL_REGULAR_EXPRESSION=[\"running 0 tests|\\\"test_count\\\": 0[,} ]|<testsuite [^>]* tests=\\\"0\\\"\"]")
  foreach(w IN LISTS wanted)
    string(REGEX REPLACE "[ \n]" "" compact "${found}")
    string(REGEX REPLACE "[ \n]" "" w_compact "${w}")
    expect_contains("${compact}" "${w_compact}" "${name} lacks the property ${w}; it has: ${found}")
  endforeach()
  if(disabled AND NOT found MATCHES "(^|;)DISABLED=(ON|true|TRUE|1)(;|$)")
    message(FATAL_ERROR "${name} is ignored but not disabled: ${found}")
  elseif(NOT disabled AND found MATCHES "DISABLED")
    message(FATAL_ERROR "${name} is disabled but not ignored: ${found}")
  endif()
endfunction()
expect_test(0 acc.alpha_check FALSE)
expect_test(1 acc.beta_check TRUE)

# A suite that lists no check gives one test that fails and says why: `ctest -L native_mivo` is never an empty
# pass.
set(empty "${WORK_DIR}/empty")
file(MAKE_DIRECTORY "${empty}")
file(WRITE "${empty}/suite.sh" "#!/bin/sh\nprintf '\\n0 tests, 0 benchmarks\\n'\n")
file(CHMOD "${empty}/suite.sh" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${empty}/settings.cmake" "set(PREFIX [==[acc.]==])\nset(TIMEOUT 42)\n")
run("the generator on a suite without checks" "${CMAKE_COMMAND}" -D "SUITE=${empty}/suite.sh"
    -D "SETTINGS=${empty}/settings.cmake" -D "OUTPUT=${empty}/checks.cmake" -P "${GENERATOR}")
file(WRITE "${empty}/CTestTestfile.cmake" "include([==[${empty}/checks.cmake]==])\n")
execute_process(COMMAND "${CTEST}" --test-dir "${empty}" -L native_mivo --no-tests=error --output-on-failure
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0 OR NOT out MATCHES "acc\\.NO_CHECKS [.]+\\*+Failed" OR NOT out MATCHES "suite.sh listed no checks")
  message(FATAL_ERROR "a suite without checks did not give one failing test (status ${status}):\n${out}\n${err}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "the generated tests read back as written")
