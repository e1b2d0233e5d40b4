# Install and package.
#
# The stand-in goes to libexec/native_mivo/mivo, where it clashes with no real mivo. The suite drives a path
# compiled into it, so the installed suite is a build of its own: by default it drives the stand-in installed
# beside it, or NATIVE_MIVO_INSTALLED_TOOL_PATH when the packager names another mivo, or MIVO_TOOL_PATH when
# the build tree's suite drives a mivo of the developer's. The stand-in's installed path depends on the prefix,
# which `cmake --install --prefix` and cpack choose only when installing: one suite is built for the configured
# CMAKE_INSTALL_PREFIX and one for the package's prefix, and installing picks the one for its prefix.
include(GNUInstallDirs)

set(NATIVE_MIVO_INSTALLED_TOOL_PATH "" CACHE STRING
    "The mivo an installed or packaged suite drives (an absolute path); empty: the stand-in installed with it")
# The maintainer a package names; Debian refuses an address without a real mail domain, such as localhost.
set(NATIVE_MIVO_PACKAGE_CONTACT "native_mivo developers <native-mivo@example.org>" CACHE STRING
    "Maintainer of the packages: name <address>")
# Debian names the doc directory after the package, not the project.
set(_docdir "${CMAKE_INSTALL_DATAROOTDIR}/doc/native-mivo")
set(_libexecdir "${CMAKE_INSTALL_LIBEXECDIR}/native_mivo")
if(WIN32)
  # The archive unpacks anywhere; an absolute path inside it can only name where the packager puts it.
  set(_package_prefix "")
else()
  set(_package_prefix "/usr")
  set(CPACK_PACKAGING_INSTALL_PREFIX "${_package_prefix}")
endif()

# A suite for installing, driving `tool`, kept in a directory of its own. It takes its installed name,
# native_mivo, only when installed: a second file of that name in the build tree would give Ninja a second
# target answering to `native_mivo`, and `cmake --build --target native_mivo` would build this one instead of
# the suite in bin/.
function(_native_mivo_installed_suite out_var tool id)
  native_mivo_tool_path_source(_source "${tool}" installed_tool_path_${id})
  add_executable(native_mivo_installed_${id} ${_source})
  target_link_libraries(native_mivo_installed_${id} PRIVATE suite_main)
  set_target_properties(native_mivo_installed_${id} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/installed/${id}")
  set(${out_var} native_mivo_installed_${id} PARENT_SCOPE)
endfunction()

set(_choices "")
if(NOT NATIVE_MIVO_INSTALLED_TOOL_PATH STREQUAL "")
  _native_mivo_installed_suite(_suite "${NATIVE_MIVO_INSTALLED_TOOL_PATH}" named)
  list(APPEND _choices "|$<TARGET_FILE:${_suite}>")
elseif(NATIVE_MIVO_TOOL_IS_STANDIN)
  set(_prefixes "${CMAKE_INSTALL_PREFIX}")
  if(NOT _package_prefix STREQUAL "" AND NOT _package_prefix STREQUAL CMAKE_INSTALL_PREFIX)
    list(APPEND _prefixes "${_package_prefix}")
  endif()
  set(_id 0)
  foreach(_prefix IN LISTS _prefixes)
    _native_mivo_installed_suite(_suite "${_prefix}/${_libexecdir}/mivo${CMAKE_EXECUTABLE_SUFFIX}" ${_id})
    list(APPEND _choices "${_prefix}|$<TARGET_FILE:${_suite}>")
    math(EXPR _id "${_id} + 1")
  endforeach()
else()
  # The developer's own mivo: installed, the suite drives what the build tree's suite drives.
  list(APPEND _choices "|$<TARGET_FILE:native_mivo>")
  cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${MIVO_TOOL_PATH}" NORMALIZE _tool_in_build_tree)
  if(_tool_in_build_tree)
    message(STATUS "native_mivo: installed or packaged, the suite still drives ${MIVO_TOOL_PATH} in this build "
                   "tree; name the installed mivo with -DNATIVE_MIVO_INSTALLED_TOOL_PATH=<path>")
  endif()
endif()
install(CODE "set(NATIVE_MIVO_SUITE_CHOICES [==[${_choices}]==])
set(NATIVE_MIVO_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
set(NATIVE_MIVO_SUITE_NAME [==[native_mivo${CMAKE_EXECUTABLE_SUFFIX}]==])
set(NATIVE_MIVO_STRIP [==[${CMAKE_STRIP}]==])
include([==[${CMAKE_CURRENT_LIST_DIR}/InstallSuite.cmake]==])")

if(TARGET native_mivo_standin)
  install(TARGETS native_mivo_standin RUNTIME DESTINATION ${_libexecdir})
endif()
install(FILES README.md DESTINATION ${_docdir})
# The README links to these pages, so they lie beside it as in the sources.
install(DIRECTORY docs/ DESTINATION ${_docdir}/docs FILES_MATCHING PATTERN "*.md")
if(WIN32)
  install(FILES "${NATIVE_MIVO_MAN_PAGE}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES "${NATIVE_MIVO_MAN_PAGE}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/copyright" DESTINATION ${_docdir})
  # Debian wants a changelog beside it, compressed; this one records the version and its date.
  include(${CMAKE_CURRENT_LIST_DIR}/DebianChangelog.cmake)
  native_mivo_debian_changelog(_changelog "${PROJECT_VERSION}" "${NATIVE_MIVO_VERSION_DATE}"
                               "${NATIVE_MIVO_PACKAGE_CONTACT}")
  install(FILES "${_changelog}" DESTINATION ${_docdir})
endif()
# The discovery functions, for projects that build a suite of their own and register its checks with CTest.
set(NATIVE_MIVO_MODULE_DIR "${CMAKE_INSTALL_DATADIR}/native_mivo/cmake")
install(FILES cmake/NativeMivoDiscovery.cmake cmake/NativeMivoWriteCheckTests.cmake
        DESTINATION ${NATIVE_MIVO_MODULE_DIR})

# The CMake package: the suite's libraries and native_mivo_add_suite, so that a project builds a suite for its
# own mivo by compiling one generated source and linking these, instead of building this project. The archives
# get a directory of their own (their names, libplatform.a and so on, would clash in a shared one); the one
# header installed is the one the generated source includes. The tool path is made and checked as in this build:
# the same functions, script and template, in the same layout relative to each other.
set(_archive_dir "${CMAKE_INSTALL_LIBDIR}/native_mivo")
set(_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/native_mivo")
set(_libraries platform tooling checks harness registry suite_main)
set_target_properties(suite_main PROPERTIES EXPORT_NAME main)
target_include_directories(tooling INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/native_mivo>)
install(TARGETS ${_libraries} EXPORT native_mivo_targets ARCHIVE DESTINATION ${_archive_dir})
# CMake strips no archive (plain strip would take their symbol tables); a stripped installation or package
# drops their debug sections and compiler notes, as Debian's own tools do for static libraries, and keeps no
# time stamps or owners in them.
set(_archive_names "")
foreach(_library IN LISTS _libraries)
  list(APPEND _archive_names "$<TARGET_FILE_NAME:${_library}>")
endforeach()
install(CODE "if(CMAKE_INSTALL_DO_STRIP AND NOT [==[${CMAKE_STRIP}]==] STREQUAL \"\")
  foreach(_archive ${_archive_names})
    execute_process(COMMAND [==[${CMAKE_STRIP}]==] --strip-debug --remove-section=.comment
                            --enable-deterministic-archives
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${_archive_dir}/\${_archive}\"
                    RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(FATAL_ERROR \"could not strip the debug sections of \${_archive}\")
    endif()
  endforeach()
endif()")
install(FILES tooling/tool_path.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/native_mivo/tooling)
install(EXPORT native_mivo_targets NAMESPACE native_mivo:: FILE native_mivoTargets.cmake
        DESTINATION ${_package_dir})
install(FILES cmake/NativeMivoSuite.cmake cmake/NativeMivoToolPath.cmake cmake/ToolPathValidation.cmake
              cmake/ToolPathSource.cmake
        DESTINATION ${NATIVE_MIVO_MODULE_DIR})
install(FILES tooling/tool_path.cpp.in DESTINATION ${CMAKE_INSTALL_DATADIR}/native_mivo/tooling)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/native_mivoConfig.cmake.in "${PROJECT_BINARY_DIR}/native_mivoConfig.cmake"
                              INSTALL_DESTINATION ${_package_dir}
                              PATH_VARS NATIVE_MIVO_MODULE_DIR
                              NO_SET_AND_CHECK_MACRO)
# Same major and minor version: before 1.0, a minor version may change the checks and the functions, so a
# project that asks for 0.2 gets a 0.2.x, whose patch releases keep both; 0.3 or 1.0 must be asked for.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/native_mivoConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/native_mivoConfig.cmake"
              "${PROJECT_BINARY_DIR}/native_mivoConfigVersion.cmake"
        DESTINATION ${_package_dir})

set(CPACK_PACKAGE_NAME native-mivo)
set(CPACK_PACKAGE_VENDOR "native_mivo developers")
set(CPACK_PACKAGE_CONTACT "${NATIVE_MIVO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Acceptance suite for the mivo messaging tool, with a stand-in mivo")
# Lines of at most 80 columns, as Debian's control files want them.
set(CPACK_PACKAGE_DESCRIPTION
    "native_mivo runs named acceptance checks against a mivo executable, each\n"
    "check in a fresh temporary home, and reports like a test runner (pretty,\n"
    "terse, json or junit). The package also holds the stand-in mivo that the\n"
    "suite passes against, the man page native_mivo(1), CMake functions that\n"
    "register each check as a CTest test, and the suite's static libraries with\n"
    "a CMake package (find_package(native_mivo)) that builds the suite for a\n"
    "project's own mivo.")
string(CONCAT CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# No Homepage field: the project has no public page yet, and a placeholder would send users nowhere.
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
# Release packages carry no debug sections; the build tree keeps them.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The archive unpacks into one directory named after the package and version, holding bin/ and share/.
  set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-windows-x86_64")
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The dependencies (libc6, libstdc++6, libgcc-s1) are read from the binaries by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
include(CPack)
