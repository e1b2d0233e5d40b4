# Script mode: cpack makes the Windows archive from the built tree (into WORK_DIR); it unpacks into one
# directory holding bin/, libexec/ and share/ as `cmake --install` lays them out.
# Inputs: CPACK, BUILD_DIR, WORK_DIR (emptied), VERSION, WITH_MIVO (1 or 0).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(CPACK BUILD_DIR WORK_DIR VERSION WITH_MIVO)
fresh_directory("${WORK_DIR}")
run("cpack" "${CPACK}" -G ZIP --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
set(top "native-mivo-${VERSION}-windows-x86_64")
set(zip "${WORK_DIR}/${top}.zip")
if(NOT EXISTS "${zip}")
  file(GLOB made "${WORK_DIR}/*.zip")
  message(FATAL_ERROR "expected ${zip}, cpack made: ${made}\n${out}${err}")
endif()
run("listing ${zip}" "${CMAKE_COMMAND}" -E tar tf "${zip}")
set(listing "${out}")
set(expected
  "${top}/bin/native_mivo.exe"
  "${top}/share/doc/native-mivo/README.md"
  "${top}/share/man/man1/native_mivo.1"
  # The CMake package, as on every platform.
  "${top}/lib/cmake/native_mivo/native_mivoConfig.cmake"
  "${top}/lib/native_mivo/libsuite_main.a")
if(WITH_MIVO)
  list(APPEND expected "${top}/libexec/native_mivo/mivo.exe")
endif()
foreach(file IN LISTS expected)
  expect_contains("\n${listing}" "\n${file}\n" "the archive lacks ${file}; it holds:\n${listing}")
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "${top}.zip:\n${listing}")
