# Script mode: the reader of the CI recipes (ci_jobs.cmake, ci_yaml.cmake) refuses, naming it, what it cannot
# run as the CI would, rather than run a recipe otherwise than the CI does. Each case changes one thing in a
# recipe of examples/ci/; the recipes as they are are read without complaint. No step runs: the shell is
# `false`, and every refusal comes before the first step.
# Inputs: SOURCE_DIR (this repository), WORK_DIR (emptied).
# With CASE (github or gitlab) and FILE: reads FILE as that recipe, for one case.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ci_jobs.cmake)

if(DEFINED CASE)
  set(ci_bash false)
  set(ci_env "")
  set(ci_unset "")
  get_filename_component(ci_logs "${FILE}" DIRECTORY)
  if(CASE STREQUAL "github")
    ci_github_job("${FILE}" "${ci_logs}" "${ci_logs}" "")
  else()
    ci_gitlab_job("${FILE}" "${ci_logs}" "")
  endif()
  return()
endif()

require_inputs(SOURCE_DIR WORK_DIR)
fresh_directory("${WORK_DIR}")
file(READ "${SOURCE_DIR}/examples/ci/github-actions.yml" github)
file(READ "${SOURCE_DIR}/examples/ci/gitlab-ci.yml" gitlab)

# recipe | text in it | replaced by | what the refusal says ("" when the recipe is read as it is).
set(cases
  "github|||"
  "gitlab|||"
  "github|      - name: Publish the JUnit reports\n        if: always()\n|      - name: Publish the JUnit reports\n|not always()"
  "github|        if: always()\n        uses: actions/upload-artifact|        if: failure()\n        uses: actions/upload-artifact|not always()"
  "github|uses: actions/checkout@v4|uses: actions/setup-python@v5|the action actions/setup-python@v5 is not understood"
  "github|      - name: Build mivo and the suite\n|      - name: Build mivo and the suite\n        shell: sh\n|steps/3/shell is not understood"
  "github|      - name: Build mivo and the suite\n|      - name: Build mivo and the suite\n        if: success()\n|steps/3/if on a run step"
  "github|\${{ vars.NATIVE_MIVO_GIT_REPOSITORY }}|\${{ secrets.NATIVE_MIVO_GIT_REPOSITORY }}|secrets.NATIVE_MIVO_GIT_REPOSITORY }} is not understood"
  "github|  pull_request:\n||does not run on pull_request"
  "github|        run: cmake --build build|        run: >\n          cmake --build build|a value starting with '>'"
  "github|        run: cmake --build build|        run: cmake --build build # all targets|' #'"
  "github|        run: cmake --build build|\trun: cmake --build build|tabs are not understood"
  "gitlab|    when: always|    when: on_success|not always"
  "gitlab|  script:\n|  before_script:\n    - true\n  script:\n|before_script is not understood"
  "gitlab|\$CI_PROJECT_DIR/native_mivo-artifacts|\$CI_BUILDS_DIR/native_mivo-artifacts|\$CI_BUILDS_DIR is not understood"
  "gitlab|  script:\n    - apt-get update|  script:\n  - apt-get update|a sequence item where a key is expected"
  "gitlab|  image: debian:bookworm\n|  image: debian:bookworm\n  image: debian:trixie\n|image is given twice"
  "gitlab|      junit: native_mivo-artifacts/junit*.xml|      junit: &report native_mivo-artifacts/junit*.xml|a value starting with '&'")
set(index 0)
foreach(case IN LISTS cases)
  math(EXPR index "${index} + 1")
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 recipe)
  list(GET fields 1 old)
  list(GET fields 2 new)
  list(GET fields 3 refusal)
  set(text "${${recipe}}")
  if(NOT old STREQUAL "")
    string(REPLACE "${old}" "${new}" text "${text}")
    if(text STREQUAL "${${recipe}}" AND NOT old STREQUAL new)
      message(FATAL_ERROR "case ${index}: the ${recipe} recipe holds no '${old}' to change")
    endif()
  endif()
  file(MAKE_DIRECTORY "${WORK_DIR}/${index}")
  file(WRITE "${WORK_DIR}/${index}/recipe.yml" "${text}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -D "CASE=${recipe}" -D "FILE=${WORK_DIR}/${index}/recipe.yml"
                          -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  if(refusal STREQUAL "")
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "case ${index}: the ${recipe} recipe was refused:\n${err}")
    endif()
  elseif(status EQUAL 0)
    message(FATAL_ERROR "case ${index}: the ${recipe} recipe with '${new}' was read, not refused")
  else()
    expect_contains("${said}" "${refusal}" "case ${index}: the refusal does not say '${refusal}':\n${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
