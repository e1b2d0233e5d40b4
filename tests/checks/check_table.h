// The checks these tests judge, taken from the suite's registry, and the shape of an exit-code failure.
#pragma once

#include "checks/delivery.h"
#include "checks/live.h"
#include "checks/perch_lifecycle.h"
#include "checks/reply.h"
#include "checks/session.h"
#include "suite/registry.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace check_tests {

struct Check {
    std::string_view name;
    void (*run)();
};

#define NATIVE_MIVO_CHECK(fn) \
    ::check_tests::Check { #fn, &::checks::fn }

// The checks that talk to the tool through a poll child: the poll fake judges those (tests/poll), not this one.
inline constexpr std::string_view poll_checks[] = {"deferred_send_does_not_wake_idle_poll", "native_poll_and_deliver",
                                                   "native_spool_fallback"};

// Every check of the suite's registry that the fake tool can judge, in the registry's order.
inline std::vector<Check> fake_tool_checks() {
    std::vector<Check> found;
    for (const suite::Check& check : suite::check_registry()) {
        if (std::find(std::begin(poll_checks), std::end(poll_checks), check.name) == std::end(poll_checks))
            found.push_back({check.name, check.entry});
    }
    return found;
}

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
