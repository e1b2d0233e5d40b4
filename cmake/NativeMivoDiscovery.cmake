# native_mivo_discover_checks(<target> [TEST_PREFIX <prefix>] [TIMEOUT <seconds>] [PROPERTIES <name> <value>...])
#
# Registers each check of a built native_mivo suite as a CTest test of its own, in the manner of GoogleTest's
# gtest_discover_tests: after every build of <target>, the suite is asked for its checks
# (`--list --format terse`), and ctest then runs `<target> --exact NAME` per check. So `ctest -R native_deliver`,
# `ctest -j`, `ctest --output-junit` and CTest's per-test timeouts work check by check.
set(_native_mivo_discovery_script "${CMAKE_CURRENT_LIST_DIR}/NativeMivoDiscoverChecks.cmake")

function(native_mivo_discover_checks target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_PREFIX;TIMEOUT" "PROPERTIES")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(_list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_checks.cmake")
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS "${_list_file}"
    COMMAND "${CMAKE_COMMAND}"
            -D "SUITE=$<TARGET_FILE:${target}>"
            -D "EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -D "PREFIX=${arg_TEST_PREFIX}"
            -D "TIMEOUT=${arg_TIMEOUT}"
            -D "PROPERTIES=${arg_PROPERTIES}"
            -D "OUTPUT=${_list_file}"
            -P "${_native_mivo_discovery_script}"
    VERBATIM)
  # CTest reads the generated list when it starts; before the first build there is nothing to read.
  file(WRITE "${_include_file}" "if(EXISTS \"${_list_file}\")\n  include(\"${_list_file}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include_file}")
endfunction()
