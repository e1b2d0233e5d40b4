// The bounded waits of the poll child, with a bound of a few seconds for this whole process: a child that
// never ends, and one that ends but leaves a grandchild (outside its process group, beyond our reach) holding
// its output.
#include "poll_test_support.h"

#include "checks/deferred_wake.h"
#include "checks/poll_spool.h"
#include "tests/support/row_name.h"
#include "tooling/isolated_home.h"
#include "tooling/poll_child.h"
#include "tooling/timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using namespace tooling;
using test_support::VerdictRow;

const char* const bound_seconds = "3";

std::string wait_failure(const char* wait_message) { return std::string(wait_message) + ": timed out after 3 s"; }

std::optional<std::string> collect_failure(std::initializer_list<std::string_view> script) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, script, "start");
    try {
        (void)std::move(poll).collect_output("failed to wait for the child");
        return std::nullopt;
    } catch (const CheckFailure& failure) {
        return failure.message();
    }
}

TEST(CollectOutputBound, EndsTheWaitForAChildThatNeverEnds) {
    EXPECT_EQ(collect_failure({"child", R"(out:started\n)", "hang"}), wait_failure("failed to wait for the child"));
}

TEST(CollectOutputBound, EndsTheWaitWhenAGrandchildHoldsTheOutput) {
    EXPECT_EQ(collect_failure({"child", R"(out:done\n)", "orphan:10", "exit:0"}),
              wait_failure("failed to wait for the child"));
}

TEST(JoinReaderBound, AbandonsTheReaderAndKeepsWhatWasCaptured) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", R"(out:before\n)", "orphan:10", "exit:0"}, "start");
    LiveCapture capture = poll.capture_stdout();
    std::optional<platform::ExitStatus> status =
        poll.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    bool joined = capture.join_reader();
#ifdef _WIN32
    // A job holds every descendant: ending the poll's tree closes the pipe, so the reader ends and is joined.
    EXPECT_TRUE(joined);
#else
    // The grandchild left the poll's process group, so ending the group cannot close the pipe: the reader is
    // abandoned at the bound.
    EXPECT_FALSE(joined);
#endif
    EXPECT_EQ(capture.snapshot(), "before\n");
}

class BoundedChecks : public testing::TestWithParam<VerdictRow> {};

TEST_P(BoundedChecks, GiveTheVerdictAndMessage) {
    poll_test::set_fake_mode(GetParam().mode);
    EXPECT_EQ(test_support::failure_message_of(GetParam().check), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, BoundedChecks,
    testing::Values(VerdictRow{"PollAndDeliverPollNeverEnds", checks::native_poll_and_deliver, "poll-never-wakes",
                               wait_failure("failed to wait for poll")},
                    VerdictRow{"PollAndDeliverGrandchildHoldsOutput", checks::native_poll_and_deliver, "poll-orphan",
                               wait_failure("failed to wait for poll")},
                    VerdictRow{"SpoolGrandchildHoldsOutput", checks::native_spool_fallback, "poll-orphan",
                               wait_failure("failed to wait for poll spool")},
                    // The poll did its whole job; only its output stays open, so the reader is given up on.
                    VerdictRow{"DeferredWakeGrandchildHoldsOutput", checks::deferred_send_does_not_wake_idle_poll,
                               "poll-orphan", std::nullopt}),
    test_support::RowName());

// The checks run here outside the harness, so they take the bound given to runs outside a check.
class ShortBound : public testing::Environment {
public:
    void SetUp() override { tooling::set_bound_outside_checks(*tooling::parse_timeout(bound_seconds)); }
};

[[maybe_unused]] testing::Environment* const short_bound = testing::AddGlobalTestEnvironment(new ShortBound);

}  // namespace
