// Every check these tests judge, by name, and the shape of an exit-code failure.
#pragma once

#include "checks/delivery.h"
#include "checks/live.h"
#include "checks/perch_lifecycle.h"
#include "checks/reply.h"
#include "checks/session.h"

#include <cctype>
#include <string>

namespace check_tests {

struct Check {
    const char* name;
    void (*run)();
};

#define NATIVE_MIVO_CHECK(fn) ::check_tests::Check{#fn, &::checks::fn}

inline constexpr Check all_checks[] = {
    NATIVE_MIVO_CHECK(native_setup),
    NATIVE_MIVO_CHECK(native_stop_all),
    NATIVE_MIVO_CHECK(native_stop_nonexistent),
    NATIVE_MIVO_CHECK(native_list_empty),
    NATIVE_MIVO_CHECK(native_deliver),
    NATIVE_MIVO_CHECK(native_deliver_no_target),
    NATIVE_MIVO_CHECK(native_deliver_with_both_args_backward_compat),
    NATIVE_MIVO_CHECK(native_deliver_without_from_arg_resolution_error),
    NATIVE_MIVO_CHECK(native_send_without_from_resolution_error),
    NATIVE_MIVO_CHECK(native_reply),
    NATIVE_MIVO_CHECK(native_reply_without_my_id_resolution_error),
    NATIVE_MIVO_CHECK(native_session_resume_empty),
    NATIVE_MIVO_CHECK(native_cleanup_session_empty),
    NATIVE_MIVO_CHECK(native_session_resume_skip_worker),
    NATIVE_MIVO_CHECK(native_live_commune_with_explicit_id),
    NATIVE_MIVO_CHECK(native_live_commune_without_self_id_resolution_error),
    NATIVE_MIVO_CHECK(native_live_psyche_download_without_self_id_resolution_error),
    NATIVE_MIVO_CHECK(native_live_signoff_with_true_as_first_arg),
    NATIVE_MIVO_CHECK(native_reboot_without_id_resolution_error),
};

// The report of an exit-code expectation: actual code left, expected right.
inline std::string exit_code_failure(const std::string& message, int actual, int expected) {
    return "assertion `left == right` failed: " + message + "\n  left: " + std::to_string(actual) +
           "\n right: " + std::to_string(expected);
}

// A gtest-safe name: letters, digits and underscores only.
inline std::string test_name(std::string text) {
    for (char& c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return text;
}

}  // namespace check_tests
