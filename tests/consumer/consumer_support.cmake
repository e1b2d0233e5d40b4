# What every consumer test asks of a consumer's ctest: every check, all passing against its mivo; and, once it
# is rebuilt faulty (setup fails), a failed run with native_setup among the failures. Needs CTEST, and `checks`
# (count_checks) in the caller's scope.

# Runs the consumer's checks in `build`; `label` names the consumer in the messages.
function(expect_checks_pass build label)
  execute_process(COMMAND "${CTEST}" --test-dir "${build}" -L native_mivo --no-tests=error -j 2
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "100% tests passed, 0 tests failed out of ${checks}\n")
    message(FATAL_ERROR "ctest -L native_mivo against the consumer's mivo (status ${status}):\n${out}\n${err}")
  endif()
  message(STATUS "${label}: ${checks} checks passed against the consumer's mivo")
endfunction()

function(expect_setup_fails build label)
  execute_process(COMMAND "${CTEST}" --test-dir "${build}" -L native_mivo --no-tests=error -j 2
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT out MATCHES "tests failed out of ${checks}\n" OR NOT out MATCHES "acceptance\\.native_setup \\(Failed\\)")
    message(FATAL_ERROR "ctest -L native_mivo against a faulty mivo did not fail native_setup (status ${status}):\n${out}\n${err}")
  endif()
  string(REGEX MATCH "[0-9]+ tests failed out of ${checks}" failed "${out}")
  message(STATUS "${label}, faulty mivo: ${failed}")
endfunction()
