# Install-time script: installs the build of the suite that drives the mivo of this installation.
# Inputs: NATIVE_MIVO_SUITE_CHOICES (PREFIX|FILE items: the suite for an installation into PREFIX; an empty
# PREFIX fits any), NATIVE_MIVO_BINDIR, NATIVE_MIVO_SUITE_NAME (the installed file's name), NATIVE_MIVO_STRIP
# (may be empty).
cmake_path(SET _here NORMALIZE "${CMAKE_INSTALL_PREFIX}/")
set(_suite "")
set(_first "")
foreach(_choice IN LISTS NATIVE_MIVO_SUITE_CHOICES)
  string(FIND "${_choice}" "|" _bar)
  string(SUBSTRING "${_choice}" 0 ${_bar} _prefix)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_choice}" ${_bar} -1 _file)
  if(_first STREQUAL "")
    set(_first "${_prefix}")
    set(_first_file "${_file}")
  endif()
  cmake_path(SET _prefix NORMALIZE "${_prefix}/")
  if(_prefix STREQUAL "/" OR _prefix STREQUAL _here)
    set(_suite "${_file}")
    break()
  endif()
endforeach()
if(_suite STREQUAL "")
  message(WARNING "native_mivo: installing into ${CMAKE_INSTALL_PREFIX}, but the suite was configured for "
                  "${_first} and drives the stand-in there; configure with "
                  "-DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX} (or name the tool with "
                  "-DNATIVE_MIVO_INSTALLED_TOOL_PATH=...) for a suite that drives the one installed here")
  set(_suite "${_first_file}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${NATIVE_MIVO_BINDIR}" TYPE PROGRAM FILES "${_suite}"
     RENAME "${NATIVE_MIVO_SUITE_NAME}")
if(CMAKE_INSTALL_DO_STRIP AND NOT NATIVE_MIVO_STRIP STREQUAL "")
  execute_process(COMMAND "${NATIVE_MIVO_STRIP}"
                          "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${NATIVE_MIVO_BINDIR}/${NATIVE_MIVO_SUITE_NAME}")
endif()
