// The checks, in this process, against a tool with one fault at a time (the fake's fault modes): each gives
// its verdict with the exact message, within the bound set by the main (3 s), and leaves no home behind.
// The flood, which is no wait on a broken tool, is in flood_test.cpp with a generous bound.
// Whether processes are left behind is judged on whole runs of a suite binary (suite_process_test.cpp),
// since a check may rightly release a poll it started and only the run's end ends it.
#include "tests/reliability/reliability_support.h"

#include "checks/deferred_wake.h"
#include "checks/delivery.h"
#include "checks/live.h"
#include "checks/perch_lifecycle.h"
#include "checks/reply.h"
#include "checks/session.h"
#include "tests/support/row_name.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace reliability;

std::string bounded(const char* message) { return std::string(message) + timed_out; }

class FaultZoo : public testing::TestWithParam<VerdictRow> {};

TEST_P(FaultZoo, GivesTheVerdictAndLeavesNoHome) {
    ScopedEnv mode("FAKE_MIVO_MODE", GetParam().mode);
    EXPECT_EQ(failure_message_of(GetParam().check), GetParam().failure);
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

const std::string exit_code_0_got_minus_1 = "\n  left: -1\n right: 0";

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultZoo,
    testing::Values(
        // A tool that never ends: the first run's bound fails the check with that run's start message.
        VerdictRow{"HangSetup", checks::native_setup, "hang", bounded("failed to run mivo setup testid")},
        VerdictRow{"HangPreparingRun", checks::native_reply, "hang",
                   bounded("failed to start the tool for a setup step")},
        VerdictRow{"HangIdleWakeCheck", checks::deferred_send_does_not_wake_idle_poll, "hang",
                   bounded("mivo send --deferred failed")},
        // It did its job and exited, but a grandchild keeps its output open: bounded the same way, whether the
        // grandchild stays in the tool's process group or leaves it.
        VerdictRow{"GrandchildInGroupHoldsOutput", checks::native_setup, "orphan-in-group",
                   bounded("failed to run mivo setup testid")},
        VerdictRow{"EscapedGrandchildHoldsOutput", checks::native_stop_all, "orphan-escapes",
                   bounded("failed to run mivo stop --all")},
        // Invalid UTF-8 on every stream: decoded with replacements, never a failure by itself.
        VerdictRow{"InvalidUtf8AroundMarkers", checks::native_deliver_no_target, "invalid-utf8-everywhere",
                   std::nullopt},
        VerdictRow{"InvalidUtf8InListing", checks::native_session_resume_skip_worker, "invalid-utf8-everywhere",
                   std::nullopt},
        VerdictRow{"InvalidUtf8OnStdoutThatMustBeEmpty", checks::native_list_empty, "invalid-utf8-everywhere",
                   "list empty stdout should be empty"},
        // Ended by a signal after its work: no exit code (-1), which fails only where the code is judged.
        VerdictRow{"KilledSetup", checks::native_setup, "killed-after-work",
                   "assertion `left == right` failed: setup should exit 0" + exit_code_0_got_minus_1},
        VerdictRow{"KilledDeliver", checks::native_deliver, "killed-after-work",
                   "assertion `left == right` failed: deliver should exit 0" + exit_code_0_got_minus_1},
        VerdictRow{"KilledReplyCodeNotJudged", checks::native_reply, "killed-after-work", std::nullopt},
        // Input closed unread before the body is written: the suite survives the broken pipe.
        VerdictRow{"ClosedInputDeliver", checks::native_deliver, "closes-input", std::nullopt},
        VerdictRow{"ClosedInputCommune", checks::native_live_commune_with_explicit_id, "closes-input", std::nullopt},
        VerdictRow{"ClosedInputReply", checks::native_reply, "closes-input", std::nullopt}),
    test_support::RowName());

// The runner itself, where the checks' own bodies are too small to show the fault.
class RunnerFaults : public testing::Test {
protected:
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
};

TEST_F(RunnerFaults, InputClosedUnderALargeBodyStillGivesTheRun) {
    ScopedEnv mode("FAKE_MIVO_MODE", "closes-input");
    // Far more than a pipe holds: the writer is certainly still writing when the input goes away.
    tooling::RunOutcome outcome = tooling::ToolRunner::for_home(home)
                                      .add_args({"deliver", "nobody", "me"})
                                      .set_stdin(std::string(32 << 20, 'b'))
                                      .run();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    tooling::CapturedRun run = std::move(outcome).expect_started("deliver failed");
    EXPECT_EQ(run.exit_code(), 1);
    EXPECT_EQ(run.stderr_text(), "NO_PERCH:nobody\n");
}

TEST_F(RunnerFaults, ToolThatNeverReadsALargeBodyIsBounded) {
    ScopedEnv mode("FAKE_MIVO_MODE", "hang");
    tooling::RunOutcome outcome = tooling::ToolRunner::for_home(home)
                                      .add_args({"deliver", "nobody", "me"})
                                      .set_stdin(std::string(32 << 20, 'b'))
                                      .run();
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), std::string(timed_out).substr(2));
}

TEST_F(RunnerFaults, InvalidUtf8IsReplacedNotDropped) {
    ScopedEnv mode("FAKE_MIVO_MODE", "invalid-utf8-everywhere");
    tooling::CapturedRun run = tooling::ToolRunner::for_home(home).add_arg("list").run().expect_started("list failed");
    EXPECT_EQ(run.exit_code(), 0);
    // Each maximal invalid sequence is one U+FFFD: C0, AF, 80 are three; ED A0 80 is three more.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(run.stdout_text(), r + r + r);
    EXPECT_EQ(run.stderr_text(), r + r + r + "No online listeners. Pass --all to include offline.\n" + r + r + r);
}

}  // namespace
