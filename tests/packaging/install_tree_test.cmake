# Script mode: `cmake --install` of the built tree, then the files a user looks for and the tool the installed
# suite drives. Installed under the prefix it was configured for (through DESTDIR, as a packager stages it),
# the suite drives the stand-in installed with it; into another prefix, installing says that it does not.
# Inputs: BUILD_DIR, CONFIG, WORK_DIR (emptied), EXE_SUFFIX, MAN_PAGE (the build tree's), WITH_MIVO (1 or 0:
# the stand-in is built), DRIVES_STANDIN (1 or 0: the build tree's suite drives it), INSTALL_PREFIX (the
# configured one), LIBDIR (CMAKE_INSTALL_LIBDIR).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(BUILD_DIR CONFIG WORK_DIR EXE_SUFFIX MAN_PAGE WITH_MIVO DRIVES_STANDIN INSTALL_PREFIX LIBDIR)
set(prefix "${WORK_DIR}/prefix with space")
fresh_directory("${WORK_DIR}")
set(config_args "")
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
run("cmake --install" "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" ${config_args})
string(REGEX REPLACE "[ \n]+" " " said "${err}")
if(DRIVES_STANDIN AND NOT said MATCHES "native_mivo: installing into .*, but the suite was configured for")
  message(FATAL_ERROR "installing into another prefix than the configured one says nothing:\n${out}${err}")
endif()

# The CMake package, its exported targets' file named after the build type.
set(build_type noconfig)
if(CONFIG)
  string(TOLOWER "${CONFIG}" build_type)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/package_files.cmake)
set(expected "bin/native_mivo${EXE_SUFFIX}" "share/doc/native-mivo/README.md" ${native_mivo_package_files})
if(EXE_SUFFIX)
  list(APPEND expected "share/man/man1/native_mivo.1")
else()
  list(APPEND expected "share/man/man1/native_mivo.1.gz" "share/doc/native-mivo/copyright"
                       "share/doc/native-mivo/changelog.gz")
endif()
if(WITH_MIVO)
  list(APPEND expected "libexec/native_mivo/mivo${EXE_SUFFIX}")
endif()
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
list(SORT installed)
string(REPLACE ";" "\n  " shown "${installed}")
foreach(file IN LISTS expected)
  if(NOT file IN_LIST installed)
    message(FATAL_ERROR "${file} is not installed; the prefix holds:\n  ${shown}")
  endif()
endforeach()
# Nothing else: no test binaries, no other library or header, no mivo in bin/.
foreach(file IN LISTS installed)
  if(NOT file IN_LIST expected)
    message(FATAL_ERROR "${file} is installed but should not be; the prefix holds:\n  ${shown}")
  endif()
endforeach()

if(NOT EXE_SUFFIX)
  foreach(program bin/native_mivo libexec/native_mivo/mivo)
    if(EXISTS "${prefix}/${program}")
      file(READ "${prefix}/${program}" head LIMIT 4 HEX)
      if(NOT head STREQUAL "7f454c46")
        message(FATAL_ERROR "${program} is not an executable (starts with ${head})")
      endif()
    endif()
  endforeach()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${MAN_PAGE}.gz"
                          "${prefix}/share/man/man1/native_mivo.1.gz"
                  RESULT_VARIABLE differ)
else()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${MAN_PAGE}" "${prefix}/share/man/man1/native_mivo.1"
                  RESULT_VARIABLE differ)
endif()
if(differ)
  message(FATAL_ERROR "the installed man page differs from the one generated from --help (${MAN_PAGE})")
endif()

# Staged under DESTDIR for the configured prefix: the installed suite drives the stand-in installed with it.
if(DRIVES_STANDIN AND NOT EXE_SUFFIX)
  set(stage "${WORK_DIR}/stage")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env "DESTDIR=${stage}"
                          "${CMAKE_COMMAND}" --install "${BUILD_DIR}" ${config_args}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR err MATCHES "native_mivo: installing into")
    message(FATAL_ERROR "DESTDIR=... cmake --install (status ${status}):\n${out}${err}")
  endif()
  set(tool "${INSTALL_PREFIX}/libexec/native_mivo/mivo")
  if(NOT EXISTS "${stage}${tool}")
    message(FATAL_ERROR "no stand-in at ${stage}${tool}")
  endif()
  file(STRINGS "${stage}${INSTALL_PREFIX}/bin/native_mivo" paths REGEX "/mivo$")
  if(NOT tool IN_LIST paths)
    message(FATAL_ERROR "the installed suite does not drive ${tool}; it names: ${paths}")
  endif()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "installed: ${installed}")
