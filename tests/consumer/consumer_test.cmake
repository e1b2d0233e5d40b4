# Script mode: the consumer project in project/ pulls native_mivo in as a user's project would, builds its own
# mivo and the suite, and runs the checks through ctest. MODE add_subdirectory: from a directory of the source
# tree (third_party/native_mivo), then again with a faulty mivo; MODE fetchcontent: with FetchContent from a
# local git clone of the current sources, built with the type and compiler launcher given.
# Inputs: MODE, SOURCE_DIR (this repository), WORK_DIR (emptied), STANDIN (a built stand-in mivo), CTEST, GIT
# (fetchcontent), GENERATOR, BUILD_TYPE and LAUNCHER (words separated by |, empty for none; fetchcontent),
# README.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consumer_support.cmake)
require_inputs(MODE SOURCE_DIR WORK_DIR STANDIN CTEST GIT GENERATOR BUILD_TYPE LAUNCHER README)
set(project "${WORK_DIR}/my_mivo")
set(build "${WORK_DIR}/build")
fresh_directory("${WORK_DIR}")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/project/" DESTINATION "${project}")

# The README's snippets are the blocks the project runs.
file(READ "${README}" readme)
file(READ "${project}/CMakeLists.txt" project_text)
file(READ "${project}/acceptance/CMakeLists.txt" acceptance_text)
foreach(snippet add_subdirectory FetchContent discover)
  set(text "${project_text}")
  if(snippet STREQUAL discover)
    set(text "${acceptance_text}")
  endif()
  if(NOT text MATCHES "# README snippet: ${snippet}\n(.*)\n# README snippet end")
    message(FATAL_ERROR "the consumer project has no README snippet ${snippet}")
  endif()
  string(REGEX REPLACE "\n# README snippet end.*" "" code "${CMAKE_MATCH_1}")
  expect_contains("${readme}" "<!-- snippet: ${snippet} -->\n```cmake\n${code}\n```\n"
                  "the README does not show the snippet ${snippet} as the consumer project runs it:\n${code}")
endforeach()

set(configure_args -S "${project}" -B "${build}" -G "${GENERATOR}" "-DREAL_MIVO=${STANDIN}"
                   # Neither GoogleTest nor Google Benchmark may be needed by a project that only uses the suite.
                   -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
if(MODE STREQUAL add_subdirectory)
  file(MAKE_DIRECTORY "${project}/third_party")
  file(CREATE_LINK "${SOURCE_DIR}" "${project}/third_party/native_mivo" SYMBOLIC)
elseif(MODE STREQUAL fetchcontent)
  set(clone "${WORK_DIR}/native_mivo.git")
  git_snapshot("${GIT}" "${SOURCE_DIR}" "${clone}" commit)
  list(APPEND configure_args -DUSE_FETCHCONTENT=ON "-DNATIVE_MIVO_REPOSITORY=${clone}" "-DNATIVE_MIVO_TAG=${commit}")
  # Through an initial cache, as a launcher of several words is a list, which a word of `run` cannot hold.
  string(REPLACE "|" ";" launcher "${LAUNCHER}")
  file(WRITE "${WORK_DIR}/initial_cache.cmake"
       "set(CMAKE_BUILD_TYPE [==[${BUILD_TYPE}]==] CACHE STRING \"\")\n"
       "set(CMAKE_CXX_COMPILER_LAUNCHER [==[${launcher}]==] CACHE STRING \"\")\n")
  list(PREPEND configure_args -C "${WORK_DIR}/initial_cache.cmake")
  # For ccache as the launcher: paths below this test's directory are taken relative to the build, where the
  # fetched sources lie in _deps/ as in every FetchContent build, so the cache serves this build's objects to
  # the CI recipes' builds and theirs to this one (another launcher ignores the variable). Paths elsewhere
  # stay as they are, so the builds of this tree keep sharing theirs.
  set(ENV{CCACHE_BASEDIR} "${WORK_DIR}")
else()
  message(FATAL_ERROR "MODE must be add_subdirectory or fetchcontent, not ${MODE}")
endif()

run("configuring the consumer" "${CMAKE_COMMAND}" ${configure_args})
run("building the consumer" "${CMAKE_COMMAND}" --build "${build}" -j 2)
set(suite "${build}/_deps/native_mivo-build/bin/native_mivo")
if(MODE STREQUAL add_subdirectory)
  set(suite "${build}/third_party/native_mivo/bin/native_mivo")
endif()
count_checks("${suite}" checks)

# Only the suite's checks are tests, each labelled; no unit test and no placeholder of the suite's own, and
# only the suite and this project's mivo are built (no stand-in, no test programs).
run("ctest -N" "${CTEST}" --test-dir "${build}" --show-only=json-v1)
string(JSON count LENGTH "${out}" tests)
if(NOT count EQUAL checks)
  message(FATAL_ERROR "the consumer's ctest lists ${count} tests, not the ${checks} checks:\n${out}")
endif()
run("ctest -N -L native_mivo" "${CTEST}" --test-dir "${build}" -N -L native_mivo)
if(NOT out MATCHES "Total Tests: ${checks}\n")
  message(FATAL_ERROR "ctest -L native_mivo does not select the ${checks} checks:\n${out}")
endif()
file(GLOB_RECURSE programs LIST_DIRECTORIES false RELATIVE "${build}" "${build}/*")
list(FILTER programs INCLUDE REGEX "(^|/)bin/[^/]+$")
foreach(program IN LISTS programs)
  if(NOT program MATCHES "/bin/native_mivo$")
    message(FATAL_ERROR "the consumer's build made ${program}, which a user of the suite does not need")
  endif()
endforeach()
if(EXISTS "${build}/third_party/native_mivo/bin/mivo" OR EXISTS "${build}/_deps/native_mivo-build/bin/mivo")
  message(FATAL_ERROR "the stand-in was built although the project names its own mivo")
endif()

expect_checks_pass("${build}" "${MODE}")

# The suite names the tool it drives in the json report's first line.
function(expect_tool_path expected)
  set(ENV{NATIVE_MIVO_UNSTABLE} 1)
  execute_process(COMMAND "${suite}" -Z unstable-options --format json no_such_check
                  OUTPUT_VARIABLE json RESULT_VARIABLE status)
  unset(ENV{NATIVE_MIVO_UNSTABLE})
  string(REGEX MATCH "^[^\n]*" first "${json}")
  string(JSON tool ERROR_VARIABLE error GET "${first}" tool_path)
  if(NOT status EQUAL 0 OR NOT tool STREQUAL expected)
    message(FATAL_ERROR "the suite drives '${tool}' (${error}), not ${expected}:\n${json}")
  endif()
endfunction()
expect_tool_path("${build}/mivo")

if(NOT MODE STREQUAL add_subdirectory)
  file(REMOVE_RECURSE "${WORK_DIR}")
  return()
endif()

# A check that the list names but the suite no longer has (renamed since the list was taken) fails.
file(GLOB list_file "${build}/acceptance/*_checks.cmake")
file(READ "${list_file}" listed)
string(REPLACE "[==[native_setup]==]" "[==[native_setup_renamed]==]" renamed "${listed}")
file(WRITE "${list_file}" "${renamed}")
execute_process(COMMAND "${CTEST}" --test-dir "${build}" -R "^acceptance\\.native_setup$"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(WRITE "${list_file}" "${listed}")
if(status EQUAL 0 OR NOT out MATCHES "1 tests failed out of 1")
  message(FATAL_ERROR "a run that selects no check did not fail:\n${out}\n${err}")
endif()

# The same project with a faulty mivo, under a new file name: the suite is rebuilt to drive it, and fails.
run("configuring the faulty consumer" "${CMAKE_COMMAND}" -DFAULTY=ON "${build}")
run("building the faulty consumer" "${CMAKE_COMMAND}" --build "${build}" -j 2)
expect_tool_path("${build}/mivo-faulty")
expect_setup_fails("${build}" "add_subdirectory")
file(REMOVE_RECURSE "${WORK_DIR}")
