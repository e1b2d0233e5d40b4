# Script mode: `cmake --install` of the built tree into a fresh prefix, then the files a user looks for.
# Inputs: BUILD_DIR, CONFIG, WORK_DIR (emptied), EXE_SUFFIX, MAN_PAGE (the build tree's), WITH_MIVO (1 or 0).
cmake_minimum_required(VERSION 3.25)
set(prefix "${WORK_DIR}/prefix with space")
file(REMOVE_RECURSE "${WORK_DIR}")
set(config_args "")
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config_args}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed with status ${status}:\n${out}${err}")
endif()

set(expected
  "bin/native_mivo${EXE_SUFFIX}"
  "share/doc/native_mivo/README.md"
  "share/man/man1/native_mivo.1"
  "share/native_mivo/cmake/NativeMivoDiscovery.cmake"
  "share/native_mivo/cmake/NativeMivoDiscoverChecks.cmake")
if(WITH_MIVO)
  list(APPEND expected "bin/mivo${EXE_SUFFIX}")
endif()
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
string(REPLACE ";" "\n  " shown "${installed}")
foreach(file IN LISTS expected)
  if(NOT file IN_LIST installed)
    message(FATAL_ERROR "${file} is not installed; the prefix holds:\n  ${shown}")
  endif()
endforeach()
# Nothing else: no test binaries, no static libraries, no headers.
foreach(file IN LISTS installed)
  if(NOT file IN_LIST expected)
    message(FATAL_ERROR "${file} is installed but should not be; the prefix holds:\n  ${shown}")
  endif()
endforeach()

if(NOT EXE_SUFFIX)
  foreach(program native_mivo mivo)
    if(EXISTS "${prefix}/bin/${program}" AND NOT IS_DIRECTORY "${prefix}/bin/${program}")
      file(READ "${prefix}/bin/${program}" head LIMIT 4 HEX)
      if(NOT head STREQUAL "7f454c46")
        message(FATAL_ERROR "bin/${program} is not an executable (starts with ${head})")
      endif()
    endif()
  endforeach()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${MAN_PAGE}" "${prefix}/share/man/man1/native_mivo.1"
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "the installed man page differs from the one generated from --help (${MAN_PAGE})")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed: ${installed}")
