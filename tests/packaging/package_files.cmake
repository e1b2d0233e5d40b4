# The files of the CMake package that every installation carries, below the prefix, for the tests that read an
# installed tree or a package: the one header a generated tool path source includes, the package's files (those
# of exported targets named after the build type, `*` where a test does not know it), the functions with the
# template they fill in, the libraries in a directory of their own, and the documentation pages the README links
# to. Input: LIBDIR (CMAKE_INSTALL_LIBDIR); `build_type` may be set first.
if(NOT DEFINED build_type)
  set(build_type "*")
endif()
set(native_mivo_package_files
  "include/native_mivo/tooling/tool_path.h"
  "${LIBDIR}/cmake/native_mivo/native_mivoConfig.cmake"
  "${LIBDIR}/cmake/native_mivo/native_mivoConfigVersion.cmake"
  "${LIBDIR}/cmake/native_mivo/native_mivoTargets.cmake"
  "${LIBDIR}/cmake/native_mivo/native_mivoTargets-${build_type}.cmake"
  "share/native_mivo/tooling/tool_path.cpp.in")
foreach(library platform tooling checks harness registry suite_main)
  list(APPEND native_mivo_package_files "${LIBDIR}/native_mivo/lib${library}.a")
endforeach()
foreach(module NativeMivoDiscovery NativeMivoWriteCheckTests NativeMivoSuite NativeMivoToolPath ToolPathValidation
               ToolPathSource)
  list(APPEND native_mivo_package_files "share/native_mivo/cmake/${module}.cmake")
endforeach()
# Every page of docs/, as the install rule takes them.
file(GLOB _native_mivo_pages RELATIVE "${CMAKE_CURRENT_LIST_DIR}/../../docs" "${CMAKE_CURRENT_LIST_DIR}/../../docs/*.md")
foreach(page IN LISTS _native_mivo_pages)
  list(APPEND native_mivo_package_files "share/doc/native-mivo/docs/${page}")
endforeach()
