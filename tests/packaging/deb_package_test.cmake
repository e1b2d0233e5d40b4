# Script mode: what a packager does, from scratch. Configure a fresh build whose installed suite drives the
# stand-in where this test unpacks the package (NATIVE_MIVO_INSTALLED_TOOL_PATH, the packager's choice), build
# it (its checks are CTest tests without the unit tests), `cpack -G DEB`, `dpkg-deb -x`, run the unpacked suite
# against the unpacked stand-in: every check passes. And
# lintian finds no error in the package.
# The build has the type and the compiler launcher of the build tree that registered the test: a packager
# builds the sources as they are built here, and a compiler cache there (ccache) may hand over the objects
# that both builds compile with the same command.
# Inputs: SOURCE_DIR, WORK_DIR (emptied), GENERATOR, BUILD_TYPE, LAUNCHER (words separated by |, empty for
# none), CPACK, DPKG_DEB, LINTIAN (empty when not installed).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(SOURCE_DIR WORK_DIR GENERATOR BUILD_TYPE LAUNCHER CPACK DPKG_DEB LINTIAN)
fresh_directory("${WORK_DIR}")
set(build "${WORK_DIR}/build")
set(root "${WORK_DIR}/root")

# Through an initial cache, as a launcher of several words is a list, which a word of `run` cannot hold.
string(REPLACE "|" ";" launcher "${LAUNCHER}")
file(WRITE "${WORK_DIR}/initial_cache.cmake"
     "set(CMAKE_BUILD_TYPE [==[${BUILD_TYPE}]==] CACHE STRING \"\")\n"
     "set(CMAKE_CXX_COMPILER_LAUNCHER [==[${launcher}]==] CACHE STRING \"\")\n")
run("configuring" "${CMAKE_COMMAND}" -C "${WORK_DIR}/initial_cache.cmake" -S "${SOURCE_DIR}" -B "${build}"
    -G "${GENERATOR}" -DNATIVE_MIVO_BUILD_TESTS=OFF -DNATIVE_MIVO_BUILD_BENCHMARKS=OFF
    "-DNATIVE_MIVO_INSTALLED_TOOL_PATH=${root}/usr/libexec/native_mivo/mivo")
run("building" "${CMAKE_COMMAND}" --build "${build}" -j 2)
# Without the unit tests, the checks are still CTest's tests: the build's own suite, against its stand-in.
get_filename_component(cmake_bin "${CMAKE_COMMAND}" DIRECTORY)
count_checks("${build}/bin/native_mivo" checks)
run("ctest -L native_mivo" "${cmake_bin}/ctest" --test-dir "${build}" -L native_mivo --no-tests=error -j 2)
if(NOT out MATCHES "100% tests passed, 0 tests failed out of ${checks}\n")
  message(FATAL_ERROR "a build without unit tests does not run the ${checks} checks through ctest:\n${out}")
endif()
run("cpack" "${CPACK}" -G DEB --config "${build}/CPackConfig.cmake" -B "${WORK_DIR}/package")
the_one_file(deb "${WORK_DIR}/package/*.deb" "${out}${err}")
run("dpkg-deb -x" "${DPKG_DEB}" -x "${deb}" "${root}")

execute_process(COMMAND "${root}/usr/bin/native_mivo" --test-threads 2
                RESULT_VARIABLE status OUTPUT_VARIABLE report ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT report MATCHES "\ntest result: ok\\. ${checks} passed; 0 failed;")
  message(FATAL_ERROR "the unpacked suite, against the unpacked stand-in (status ${status}):\n${report}\n${err}")
endif()
message(STATUS "the unpacked suite: ${checks} passed against ${root}/usr/libexec/native_mivo/mivo")

if(NOT LINTIAN)
  message(FATAL_ERROR "lintian is not installed (scripts/ensure-deps test installs it)")
endif()
# Tags of every severity are shown, errors fail the test.
execute_process(COMMAND "${LINTIAN}" --fail-on error "${deb}"
                RESULT_VARIABLE status OUTPUT_VARIABLE tags ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR tags MATCHES "(^|\n)E: ")
  message(FATAL_ERROR "lintian finds errors in the package (status ${status}):\n${tags}\n${err}")
endif()
message(STATUS "lintian: no errors\n${tags}")
file(REMOVE_RECURSE "${WORK_DIR}")
