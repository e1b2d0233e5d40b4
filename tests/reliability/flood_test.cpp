// A tool that writes tens of MiB on both streams (24 MiB each, interleaved), in this process: captured whole,
// without a deadlock, and judged like any output. Moving that much is no wait on a broken tool, so this binary
// runs with a generous bound: only the captures are under test, never the machine's speed.
#include "tests/reliability/reliability_support.h"

#include "checks/perch_lifecycle.h"
#include "tests/support/row_name.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using test_support::PrintTo;

using namespace reliability;

struct FloodCase {
    const char* name;
    void (*check)();
    std::optional<std::string> failure;  // nullopt: the check passes
};

class Flood : public testing::TestWithParam<FloodCase> {};

TEST_P(Flood, GivesTheVerdictAndLeavesNoHome) {
    ScopedEnv mode("FAKE_MIVO_MODE", "flood");
    EXPECT_EQ(failure_message_of(GetParam().check), GetParam().failure);
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Checks, Flood,
                         testing::Values(
                             // The marker after the flood still counts.
                             FloodCase{"StillFindsTheMarker", checks::native_setup, std::nullopt},
                             FloodCase{"OnStdoutThatMustBeEmpty", checks::native_list_empty,
                                       "list empty stdout should be empty"}),
                         test_support::RowName());

class RunnerFaults : public testing::Test {
protected:
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
};

TEST_F(RunnerFaults, FloodIsCapturedWholeOnBothStreams) {
    ScopedEnv mode("FAKE_MIVO_MODE", "flood");
    tooling::CapturedRun run =
        tooling::ToolRunner::for_home(home).add_args({"setup", "flooded"}).run().expect_started("setup failed");
    EXPECT_EQ(run.exit_code(), 0);
    const std::string flood(24 << 20, 'f');
    EXPECT_TRUE(run.stdout_bytes() == flood) << "stdout has " << run.stdout_bytes().size() << " bytes";
    EXPECT_TRUE(run.stderr_bytes() == flood + "READY:flooded\n")
        << "stderr has " << run.stderr_bytes().size() << " bytes";
}

// A tool that writes more than a captured stream holds is read to its end and judged on what is kept: the
// whole stream up to the bound, past it its first and last 32 MiB, the message saying how much was left out.
// A stream is quoted whole, never shortened for the message.
// The expected failure is built when its row runs: a row holding tens of MiB would be copied into every test
// process at start-up, listing and skipped rows included.
struct BoundCase {
    const char* name;
    void (*check)();
    std::size_t bytes;         // what the flood-stderr fake writes
    std::string (*failure)();  // nullptr: the check passes
};

class StreamBound : public testing::TestWithParam<BoundCase> {};

TEST_P(StreamBound, JudgesWhatIsKeptAndLeavesNoHome) {
    ScopedEnv mode("FAKE_MIVO_MODE", "flood-stderr");
    ScopedEnv bytes("FAKE_MIVO_FLOOD_BYTES", std::to_string(GetParam().bytes));
    std::optional<std::string> failure = failure_message_of(GetParam().check);
    EXPECT_EQ(failure.has_value(), GetParam().failure != nullptr) << failure.value_or("(passed)").substr(0, 200);
    if (failure && GetParam().failure) {
        const std::string expected = GetParam().failure();
        EXPECT_EQ(failure->size(), expected.size());
        EXPECT_TRUE(*failure == expected)
            << "got " << failure->size() << " bytes ending "
            << failure->substr(failure->size() - std::min<std::size_t>(failure->size(), 200));
    }
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

constexpr std::size_t mib = std::size_t{1} << 20;
// setup's message for a stderr of `quoted` bytes of the flood, then what the message adds after it.
std::string missing_marker(std::size_t quoted, const std::string& after = "") {
    return "setup stderr should contain 'READY:testid', got: " + std::string(quoted, 'f') + after;
}
std::string cut_note(std::size_t written) {
    return "\n(the suite keeps the first and the last 32 MiB of a stream: " + std::to_string(written - 64 * mib) +
           " bytes of this one were left out after its first " + std::to_string(32 * mib) + " bytes)";
}

INSTANTIATE_TEST_SUITE_P(Checks, StreamBound,
                         testing::Values(BoundCase{"JustPastTheOldQuoteLimitQuotedWhole", checks::native_setup,
                                                   (64 << 10) + 1, [] { return missing_marker((64 << 10) + 1); }},
                                         BoundCase{"AtTheBoundQuotedWhole", checks::native_setup, 64 * mib,
                                                   [] { return missing_marker(64 * mib); }},
                                         BoundCase{"PastTheBoundSaysWhatWasLeftOut", checks::native_setup, 64 * mib + 1,
                                                   [] { return missing_marker(64 * mib, cut_note(64 * mib + 1)); }},
                                         // The marker after the flood is in the tail, and the run ended by itself.
                                         BoundCase{"MarkerAfterTheBoundStillCounts", checks::native_stop_all, 65 * mib,
                                                   nullptr},
                                         BoundCase{"StdoutFarPastTheBound", checks::native_list_empty, 512 * mib,
                                                   [] { return std::string("list empty stdout should be empty"); }}),
                         test_support::RowName());

}  // namespace
