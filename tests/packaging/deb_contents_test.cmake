# Script mode: cpack makes the Debian package from the built tree (into WORK_DIR, leaving the build tree's own
# package directory alone); its file list and control fields are what a user of dpkg expects.
# Inputs: CPACK, DPKG_DEB, BUILD_DIR, WORK_DIR (emptied), VERSION, WITH_MIVO (1 or 0: the stand-in is built),
# DRIVES_STANDIN (1 or 0: the build tree's suite drives it), LIBDIR (CMAKE_INSTALL_LIBDIR).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/script_test_support.cmake)
require_inputs(CPACK DPKG_DEB BUILD_DIR WORK_DIR VERSION WITH_MIVO DRIVES_STANDIN LIBDIR)
fresh_directory("${WORK_DIR}")
run("cpack" "${CPACK}" -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${WORK_DIR}")
the_one_file(deb "${WORK_DIR}/*.deb" "${out}${err}")
get_filename_component(deb_name "${deb}" NAME)
if(NOT deb_name MATCHES "^native-mivo_${VERSION}_[a-z0-9]+\\.deb$")
  message(FATAL_ERROR "the package file is named ${deb_name}, not native-mivo_${VERSION}_ARCH.deb")
endif()

run("dpkg-deb -c" "${DPKG_DEB}" -c "${deb}")
set(listing "${out}")
# Each line: mode owner/group size date time ./path. The stand-in lives where no real mivo package would put
# its own; the doc directory is named after the package.
set(expected
  "-rwxr-xr-x root/root .* ./usr/bin/native_mivo"
  "-rw-r--r-- root/root .* ./usr/share/doc/native-mivo/README.md"
  "-rw-r--r-- root/root .* ./usr/share/doc/native-mivo/copyright"
  "-rw-r--r-- root/root .* ./usr/share/doc/native-mivo/changelog.gz"
  "-rw-r--r-- root/root .* ./usr/share/man/man1/native_mivo.1.gz")
# The CMake package's files, whatever the build type's name, each a line of the listing.
set(build_type "[a-z]+")
include(${CMAKE_CURRENT_LIST_DIR}/package_files.cmake)
foreach(file IN LISTS native_mivo_package_files)
  string(REPLACE "." "\\." file "${file}")
  list(APPEND expected "-rw-r--r-- root/root .* ./usr/${file}")
endforeach()
if(WITH_MIVO)
  list(APPEND expected "-rwxr-xr-x root/root .* ./usr/libexec/native_mivo/mivo")
endif()
expect_lines("${listing}" "the package's file list (dpkg-deb -c)" ${expected})
if(listing MATCHES "\\./usr/bin/mivo\n")
  message(FATAL_ERROR "the package installs a /usr/bin/mivo, which would clash with a real mivo:\n${listing}")
endif()
# Archives and headers only where the CMake package wants them, beside nothing of another package's.
string(REGEX REPLACE "[^\n]* \\./usr/${LIBDIR}/native_mivo/lib[a-z_]+\\.a\n" "" others "${listing}")
string(REGEX REPLACE "[^\n]* \\./usr/include/native_mivo/tooling/tool_path\\.h\n" "" others "${others}")
if(others MATCHES "\\.(a|h|hpp|o)\n" OR others MATCHES "_tests?\n")
  message(FATAL_ERROR "the package holds build or test files; dpkg-deb -c shows:\n${listing}")
endif()

run("dpkg-deb -f" "${DPKG_DEB}" -f "${deb}")
expect_lines("${out}" "the package's control"
    "Package: native-mivo"
    "Version: ${VERSION}"
    "Section: devel"
    "Maintainer: [^\n]+"
    "Architecture: [a-z0-9]+"
    # Read from the binaries by dpkg-shlibdeps: the C and C++ runtimes.
    "Depends: [^\n]*libc6[^\n]*"
    "Depends: [^\n]*libstdc\\+\\+6[^\n]*"
    "Description: Acceptance suite for the mivo messaging tool[^\n]*")
# A Homepage field must lead somewhere real; the project has none yet.
if(out MATCHES "\nHomepage: [^\n]*(localhost|example\\.)")
  message(FATAL_ERROR "the package's Homepage is a placeholder:\n${out}")
endif()
# The packaged suite drives the packaged stand-in, not the one in the build tree it was made from.
if(DRIVES_STANDIN)
  run("dpkg-deb -x" "${DPKG_DEB}" -x "${deb}" "${WORK_DIR}/root")
  file(STRINGS "${WORK_DIR}/root/usr/bin/native_mivo" paths REGEX "/mivo$")
  if(NOT "/usr/libexec/native_mivo/mivo" IN_LIST paths)
    message(FATAL_ERROR "the packaged suite does not drive /usr/libexec/native_mivo/mivo; it names: ${paths}")
  endif()
  # (A sanitizer build also carries its source file names, which are no tool path.)
  foreach(path IN LISTS paths)
    string(FIND "${path}" "${BUILD_DIR}/" at)
    if(at EQUAL 0)
      message(FATAL_ERROR "the packaged suite drives a mivo in the build tree: ${path}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "${deb_name}:\n${listing}")
