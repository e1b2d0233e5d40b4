// A check's verdict as the tests read it, and the row of a table of expected verdicts.
#pragma once

#include "tests/support/row_name.h"
#include "tooling/expect.h"

#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace test_support {

// The failure a check raised, or nullopt when it passed.
std::optional<tooling::CheckFailure> failure_of(const std::function<void()>& check);
// Only its message: what the check's report shows.
std::optional<std::string> failure_message_of(const std::function<void()>& check);

// One check, run against a fake tool in one mode, and what it must give.
struct VerdictRow {
    const char* name;  // the test's name
    void (*check)();
    const char* mode;                    // the fake's fault, "good" for none
    std::optional<std::string> failure;  // nullopt: the check passes
};

}  // namespace test_support
