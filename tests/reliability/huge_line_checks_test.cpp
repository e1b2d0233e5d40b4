// The poll checks against a poll that writes one huge line without a line feed (32 MiB), or more lines than
// the suite keeps of a stream (70 MB), before it waits, in this process. Moving that much is no wait on a broken tool, so this binary runs with a generous bound: only
// the verdicts are under test, never the machine's speed.
#include "tests/poll/poll_test_support.h"
#include "tests/reliability/reliability_support.h"

#include "checks/deferred_wake.h"
#include "checks/poll_spool.h"
#include "tests/support/row_name.h"
#include "tooling/time_scale.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace reliability;

class HugeLine : public testing::TestWithParam<VerdictRow> {};

TEST_P(HugeLine, GivesTheVerdictAndLeavesNoHome) {
    poll_test::set_fake_mode(GetParam().mode);
    EXPECT_EQ(failure_message_of(GetParam().check), GetParam().failure);
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Checks, HugeLine,
    testing::Values(
        // The unfinished line is in no snapshot while the poll idles; the message that wakes it ends the line,
        // which is then captured whole.
        VerdictRow{"LiveCaptureWokenPasses", checks::deferred_send_does_not_wake_idle_poll, "poll-huge-line",
                   std::nullopt},
        // Never woken: the snapshot in the message is still empty, and the poll is ended.
        VerdictRow{"LiveCaptureNeverWoken", checks::deferred_send_does_not_wake_idle_poll, "poll-huge-line-never-wakes",
                   "normal send did not wake poll within 2 s; captured stdout: "},
        VerdictRow{"CollectedWhole", checks::native_poll_and_deliver, "poll-huge-line", std::nullopt}),
    test_support::RowName());

// 70 MB of output before the messages: read on past the bound, never cut off, and judged on the tail that
// holds them, live and collected alike. Reading that much line by line takes a sanitized build longer than the
// wake window, so the windows are stretched: the machine's speed is not under test here.
class PollFlood : public testing::TestWithParam<VerdictRow> {};

TEST_P(PollFlood, IsReadOnAndJudgedOnWhatIsKept) {
    poll_test::set_fake_mode(GetParam().mode);
    tooling::CheckTimeScale stretched(20);
    EXPECT_EQ(failure_message_of(GetParam().check), GetParam().failure);
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Checks, PollFlood,
    testing::Values(VerdictRow{"LiveCapturePastTheBound", checks::deferred_send_does_not_wake_idle_poll, "poll-flood",
                               std::nullopt},
                    VerdictRow{"CollectedPastTheBound", checks::native_poll_and_deliver, "poll-flood", std::nullopt}),
    test_support::RowName());

}  // namespace
