# Script mode: the project in package_project/ finds the installed native_mivo package and builds a suite for
# its own mivo from it (native_mivo_add_suite), and ctest runs the checks: all pass, and with a faulty mivo
# setup fails. MODE install: the package is this build tree installed by `cmake --install` into a prefix of the
# test's; there the discovery module alone also registers the installed suite program, an imported target,
# and versions the package is not compatible with are refused. MODE deb: the package is the .deb that cpack
# makes from this build tree, unpacked with `dpkg-deb -x` (so found away from the /usr it was made for).
# Inputs: MODE, BUILD_DIR, SOURCE_DIR, WORK_DIR (emptied), STANDIN (a built stand-in mivo), CTEST, CPACK and
# DPKG_DEB (MODE deb), GENERATOR, VERSION.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consumer_support.cmake)
require_inputs(MODE BUILD_DIR SOURCE_DIR WORK_DIR STANDIN CTEST CPACK DPKG_DEB GENERATOR VERSION)
fresh_directory("${WORK_DIR}")
set(project "${WORK_DIR}/my_mivo")
set(build "${WORK_DIR}/build")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/package_project/CMakeLists.txt" "${CMAKE_CURRENT_LIST_DIR}/project/mivo.cpp"
     DESTINATION "${project}")

if(MODE STREQUAL install)
  set(prefix "${WORK_DIR}/prefix")
  run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
elseif(MODE STREQUAL deb)
  run("cpack" "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}/package")
  the_one_file(deb "${WORK_DIR}/package/*.deb" "${out}${err}")
  run("dpkg-deb -x" "${DPKG_DEB}" -x "${deb}" "${WORK_DIR}/root")
  set(prefix "${WORK_DIR}/root/usr")
else()
  message(FATAL_ERROR "MODE must be install or deb, not ${MODE}")
endif()

count_checks("${prefix}/bin/native_mivo" checks)

# Relocatable: no file of the package names the tree it was built from or the place it was put.
file(GLOB_RECURSE package_files "${prefix}/lib/cmake/native_mivo/*" "${prefix}/share/native_mivo/*")
if(NOT package_files)
  message(FATAL_ERROR "no CMake package under ${prefix}/lib/cmake/native_mivo")
endif()
foreach(file IN LISTS package_files)
  file(READ "${file}" text)
  foreach(path "${BUILD_DIR}" "${SOURCE_DIR}" "${WORK_DIR}")
    string(FIND "${text}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${file} names ${path}, so the package cannot be moved")
    endif()
  endforeach()
endforeach()

set(configure_args -S "${project}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${prefix}"
                   "-DREAL_MIVO=${STANDIN}")
run("configuring the consumer" "${CMAKE_COMMAND}" ${configure_args})
run("building the consumer" "${CMAKE_COMMAND}" --build "${build}" -j 2)
file(STRINGS "${build}/CMakeCache.txt" found REGEX "^native_mivo_DIR:")
if(NOT found STREQUAL "native_mivo_DIR:PATH=${prefix}/lib/cmake/native_mivo")
  message(FATAL_ERROR "the consumer found another native_mivo package: ${found}")
endif()
# The suite comes from the installed libraries: this project compiles its mivo and the suite's tool path only.
file(GLOB_RECURSE objects RELATIVE "${build}" "${build}/*.o")
list(LENGTH objects object_count)
if(NOT object_count EQUAL 2)
  message(FATAL_ERROR "the consumer compiled ${object_count} sources, not its mivo and a tool path: ${objects}")
endif()

# Each check is a test with the options given to native_mivo_add_suite (ctest sorts the labels).
run("ctest --show-only" "${CTEST}" --test-dir "${build}" --show-only=json-v1)
set(json "${out}")
string(JSON count LENGTH "${json}" tests)
if(NOT count EQUAL checks)
  message(FATAL_ERROR "the consumer's ctest lists ${count} tests, not the ${checks} checks:\n${json}")
endif()
string(JSON name GET "${json}" tests 0 name)
string(JSON properties GET "${json}" tests 0 properties)
string(REGEX REPLACE "[ \n]+" "" properties "${properties}")
foreach(expected [=[{"name":"LABELS","value":["acceptance","native_mivo"]}]=] [=[{"name":"TIMEOUT","value":600]=]
                 [=["NO_COLOR=1"]=])
  expect_contains("${properties}" "${expected}" "test ${name} lacks the property ${expected}: ${properties}")
endforeach()
if(NOT name MATCHES "^acceptance\\.[a-z]")
  message(FATAL_ERROR "the first test is ${name}, not a check named with the prefix acceptance.")
endif()

expect_checks_pass("${build}" "${MODE}")

# A faulty mivo under a new file name: the suite is rebuilt to drive it, and setup fails.
run("configuring the faulty consumer" "${CMAKE_COMMAND}" -DFAULTY=ON "${build}")
run("building the faulty consumer" "${CMAKE_COMMAND}" --build "${build}" -j 2)
expect_setup_fails("${build}" "${MODE}")

if(MODE STREQUAL install)
  # Versions the package does not satisfy: another major version, and, before 1.0, another minor one.
  foreach(wanted 9.0 0.1)
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DNATIVE_MIVO_WANTED=${wanted}" "${build}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \n]+" " " said "${err}")
    if(status EQUAL 0 OR NOT said MATCHES "version: ${VERSION}")
      message(FATAL_ERROR "find_package(native_mivo ${wanted}) did not refuse version ${VERSION} "
                          "(status ${status}):\n${out}\n${err}")
    endif()
  endforeach()

  # The installed suite program, an imported target, registered with the discovery module alone.
  set(imported "${WORK_DIR}/imported")
  run("configuring with the installed suite" "${CMAKE_COMMAND}" -S "${project}" -B "${imported}" -G "${GENERATOR}"
      "-DIMPORTED_SUITE=${prefix}/bin/native_mivo" "-DREAL_MIVO=${STANDIN}")
  run("building with the installed suite" "${CMAKE_COMMAND}" --build "${imported}" -j 2)
  run("ctest -N -L native_mivo" "${CTEST}" --test-dir "${imported}" -N -L native_mivo)
  if(NOT out MATCHES "Total Tests: ${checks}\n" OR NOT out MATCHES "installed\\.native_setup\n")
    message(FATAL_ERROR "the installed suite's checks are not registered:\n${out}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
