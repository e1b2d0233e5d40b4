// The bound on waits for the tool: a check's own, opened by the harness with the bound it validated, and the
// one of runs made outside any check, which never comes from the real environment (a test may inject another).
#include "tooling/timeout.h"

#include "tests/fake_tool/test_support.h"

#include <gtest/gtest.h>

namespace {

using namespace tooling;

// Puts the process-wide bound back, so no other test in this process sees this one's.
struct BoundOutsideChecks {
    ~BoundOutsideChecks() { set_bound_outside_checks(default_timeout_seconds); }
};

TEST(Bound, OutsideAnyCheckIsTheOneSetNeverTheEnvironments) {
    BoundOutsideChecks restore;
    test_support::ScopedEnv variable(timeout_variable, "7");
    EXPECT_EQ(timed_out_text(), "timed out after 120 s");
    set_bound_outside_checks(5);
    EXPECT_EQ(timed_out_text(), "timed out after 5 s");
    {
        CheckDeadline check(9);
        EXPECT_EQ(timed_out_text(), "timed out after 9 s");
        CheckDeadline unbounded(0);
        EXPECT_FALSE(check_deadline().has_value());
    }
    EXPECT_EQ(timed_out_text(), "timed out after 5 s");
    EXPECT_TRUE(check_deadline().has_value());
    set_bound_outside_checks(0);
    EXPECT_FALSE(check_deadline().has_value());
}

}  // namespace
