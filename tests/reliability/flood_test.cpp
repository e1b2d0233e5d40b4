// A tool that writes tens of MiB on both streams (24 MiB each, interleaved), in this process: captured whole,
// without a deadlock, and judged like any output. Moving that much is no wait on a broken tool, so this binary
// runs with a generous bound: only the captures are under test, never the machine's speed.
#include "tests/reliability/reliability_support.h"

#include "checks/perch_lifecycle.h"
#include "tests/support/row_name.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace reliability;

struct FloodCase {
    const char* name;
    void (*check)();
    std::optional<std::string> failure;  // nullopt: the check passes
};

void PrintTo(const FloodCase& row, std::ostream* os) { *os << row.name; }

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

// A tool that writes more than a captured stream may hold: the run ends there, with a message that names the
// stream, and a stream within the bound is quoted by its head and tail.
struct BoundCase {
    const char* name;
    void (*check)();
    std::size_t bytes;  // what the flood-stderr fake writes
    std::string failure;
};

void PrintTo(const BoundCase& row, std::ostream* os) { *os << row.name; }

class StreamBound : public testing::TestWithParam<BoundCase> {};

TEST_P(StreamBound, FailsWithTheBoundedMessageAndLeavesNoHome) {
    ScopedEnv mode("FAKE_MIVO_MODE", "flood-stderr");
    ScopedEnv bytes("FAKE_MIVO_FLOOD_BYTES", std::to_string(GetParam().bytes));
    EXPECT_EQ(failure_message_of(GetParam().check), std::optional<std::string>(GetParam().failure));
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

const std::size_t mib = std::size_t{1} << 20;
const std::string head_and_tail(std::size_t bytes) {
    return std::string(32 << 10, 'f') + "\n[... " + std::to_string(bytes - (64 << 10)) + " bytes left out ...]\n" +
           std::string(32 << 10, 'f');
}
const std::string missing_marker = "setup stderr should contain 'READY:testid', got: ";

INSTANTIATE_TEST_SUITE_P(Checks, StreamBound,
                         testing::Values(BoundCase{"StderrPastTheBound", checks::native_setup, 64 * mib + 1,
                                                   "failed to run mivo setup testid: standard error exceeded 64 MiB"},
                                         BoundCase{"StdoutPastTheBound", checks::native_list_empty, 512 * mib,
                                                   "failed to run mivo list: standard output exceeded 64 MiB"},
                                         BoundCase{"AtTheBoundQuotedByHeadAndTail", checks::native_setup, 64 * mib,
                                                   missing_marker + head_and_tail(64 * mib)},
                                         BoundCase{"JustPastTheQuoteLimit", checks::native_setup, (64 << 10) + 10,
                                                   missing_marker + head_and_tail((64 << 10) + 10)},
                                         BoundCase{"AtTheQuoteLimitQuotedWhole", checks::native_setup, 64 << 10,
                                                   missing_marker + std::string(64 << 10, 'f')}),
                         test_support::RowName());

}  // namespace
