// Checks against a tool path where nothing exists: each fails at its first start with its start message.
#include "poll_test_support.h"

#include "checks/deferred_wake.h"
#include "checks/poll_spool.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::PrintTo;

struct StartCase {
    const char* name;
    void (*check)();
    const char* start_message;
};

class MissingTool : public testing::TestWithParam<StartCase> {};

// The separator belongs to the prefix: "failed to spawn poll: " does not match a message that
// starts with "failed to spawn poll parent: ", so one row cannot pass on another's message.
TEST_P(MissingTool, FailsWithTheStartMessageAndTheOsReason) {
    std::optional<std::string> failure = test_support::failure_message_of(GetParam().check);
    ASSERT_TRUE(failure.has_value());
    std::string prefix = std::string(GetParam().start_message) + ": ";
    // substr shortens its count when the message is shorter than the prefix, so such a message
    // fails the comparison without throwing.
    EXPECT_EQ(failure->substr(0, prefix.size()), prefix);
    // Only the presence of a reason is checked, because its wording differs between systems.
    EXPECT_GT(failure->size(), prefix.size()) << "the OS's reason is missing";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, MissingTool,
    testing::Values(StartCase{"PollAndDeliver", checks::native_poll_and_deliver, "failed to spawn poll"},
                    StartCase{"SpoolFallback", checks::native_spool_fallback, "setup spooltest failed"},
                    StartCase{"DeferredWake", checks::deferred_send_does_not_wake_idle_poll,
                              "failed to spawn poll parent"}),
    test_support::RowName());

}  // namespace
