// A tool that writes tens of MiB on both streams (24 MiB each, interleaved), in this process: captured whole,
// without a deadlock, and judged like any output. Moving that much is no wait on a broken tool, so this binary
// runs with a generous bound: only the captures are under test, never the machine's speed.
#include "tests/reliability/reliability_support.h"

#include "checks/perch_lifecycle.h"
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
    EXPECT_EQ(failure_of(GetParam().check), GetParam().failure);
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Flood,
    testing::Values(
        // The marker after the flood still counts.
        FloodCase{"StillFindsTheMarker", checks::native_setup, std::nullopt},
        FloodCase{"OnStdoutThatMustBeEmpty", checks::native_list_empty, "list empty stdout should be empty"}),
    [](const testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

class RunnerFaults : public testing::Test {
protected:
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
};

TEST_F(RunnerFaults, FloodIsCapturedWholeOnBothStreams) {
    ScopedEnv mode("FAKE_MIVO_MODE", "flood");
    tooling::CapturedRun run = tooling::ToolRunner::for_home(home.path())
                                   .add_args({"setup", "flooded"})
                                   .run()
                                   .expect_started("setup failed");
    EXPECT_EQ(run.exit_code(), 0);
    const std::string flood(24 << 20, 'f');
    EXPECT_TRUE(run.stdout_bytes() == flood) << "stdout has " << run.stdout_bytes().size() << " bytes";
    EXPECT_TRUE(run.stderr_bytes() == flood + "READY:flooded\n") << "stderr has " << run.stderr_bytes().size()
                                                                  << " bytes";
}

}  // namespace
