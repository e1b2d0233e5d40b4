// The checks against a tool path that is a symlink to the fake, which a test removes before a check (a tool
// that does not exist) or which the fake removes itself during a check (a closing run that cannot start).
#include "suite/harness/harness.h"
#include "suite/registry.h"
#include "tests/checks/check_facts.h"
#include "tests/fake_tool/test_support.h"
#include "tooling/format.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_contract.h"
#include "tooling/tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using check_facts::CheckFacts;
using test_support::ScopedEnv;

const fs::path link_path{std::string(tooling::tool_path)};

// Several test processes share the link; CTest runs them one at a time (RESOURCE_LOCK).
class VanishingToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(link_path.parent_path());
        fs::remove(link_path);
        fs::create_symlink(fake_tool::executable, link_path);
    }
    void TearDown() override { fs::remove(link_path); }

    static void expect_no_home_left() {
        EXPECT_EQ(test_support::homes_in(fake_tool::private_temp_dir()), std::vector<std::string>{})
            << "the check left its home behind";
    }
};

TEST_F(VanishingToolTest, MissingToolFailsTheRunWithTheSystemsNotFoundError) {
    fs::remove(link_path);
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
    tooling::RunOutcome outcome = tooling::ToolRunner::for_home(home).add_arg("list").run();
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "No such file or directory");
}

// Where the first run has a start message, the failure reads it, ": " and the not-found error.
class MissingToolTest : public VanishingToolTest, public ::testing::WithParamInterface<CheckFacts> {};

TEST_P(MissingToolTest, CheckFailsAtItsFirstRun) {
    fs::remove(link_path);
    auto failure = test_support::failure_of(GetParam().check.run);
    ASSERT_TRUE(failure) << "the check passed without a tool";
    EXPECT_EQ(failure->message(), GetParam().first_run_failure + ": No such file or directory");
    expect_no_home_left();
}

INSTANTIATE_TEST_SUITE_P(Checks, MissingToolTest, ::testing::ValuesIn(check_facts::fake_tool_checks()),
                         [](const ::testing::TestParamInfo<CheckFacts>& info) {
                             return std::string(info.param.check.name);
                         });

struct UnrunnableTool {
    const char* what;
    std::function<void()> arrange;  // makes the tool path what `what` says
    std::string reason;             // the OS's own word for it; empty: the tool can run
};

void PrintTo(const UnrunnableTool& t, std::ostream* os) { *os << t.what; }

class UnrunnableToolTest : public VanishingToolTest, public ::testing::WithParamInterface<UnrunnableTool> {};

// One line on standard error, before the report, names the path the suite drives and why it cannot be run; the
// checks still fail with their own messages.
TEST_P(UnrunnableToolTest, SuiteNamesTheToolBeforeTheReport) {
    const fs::path scratch = link_path.parent_path() / "scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    fs::remove(link_path);
    GetParam().arrange();
    std::string transcript;
    suite::HarnessIo io;
    io.out = [&](std::string_view text) { transcript += "out:" + std::string(text); };
    io.err = [&](std::string_view text) { transcript += "err:" + std::string(text); };
    io.env = [](const std::string&) { return std::nullopt; };
    int status = suite::run_harness(suite::check_registry(),
                                    {"native_mivo", "--test-threads", "1", "--exact", "native_stop_nonexistent"}, io);
    fs::remove_all(scratch);
    if (GetParam().reason.empty()) {
        EXPECT_EQ(status, 0) << transcript;
        EXPECT_TRUE(transcript.starts_with("out:\nrunning 1 test\n")) << transcript;
        return;
    }
    EXPECT_EQ(status, 101);
    EXPECT_TRUE(transcript.starts_with(tooling::fill(
        "err:warning: the tool under test {} cannot be run: {} (its path was fixed when the suite was built, by "
        "the CMake variable MIVO_TOOL_PATH)\nout:\nrunning 1 test\n",
        tooling::tool_path, GetParam().reason)))
        << transcript;
    EXPECT_THAT(transcript, testing::HasSubstr("failed to run mivo stop nosuchid: " + GetParam().reason));
}

const UnrunnableTool unrunnable_tools[] = {
    {"missing", [] {}, "No such file or directory"},
    {"dangling_link", [] { fs::create_symlink(link_path.parent_path() / "scratch" / "gone", link_path); },
     "No such file or directory"},
    {"not_executable",
     [] {
         tooling::write_file(link_path.parent_path() / "scratch" / "mivo", "#!/bin/sh\n");
         fs::create_symlink(link_path.parent_path() / "scratch" / "mivo", link_path);
     },
     "Permission denied"},
    {"directory", [] { fs::create_symlink(link_path.parent_path() / "scratch", link_path); }, "Permission denied"},
    {"runnable", [] { fs::create_symlink(fake_tool::executable, link_path); }, ""},
};

INSTANTIATE_TEST_SUITE_P(Harness, UnrunnableToolTest, ::testing::ValuesIn(unrunnable_tools),
                         [](const ::testing::TestParamInfo<UnrunnableTool>& info) { return info.param.what; });

struct ClosingRun {
    std::string_view name;
    void (*run)();
    std::string last_command;  // the fake removes the tool path after this command's run
};

void PrintTo(const ClosingRun& r, std::ostream* os) { *os << r.name; }

// The checks whose runs end with `stop` after another command: those stops are closing runs, and the tool path
// goes after the last other command's (first) run.
std::vector<ClosingRun> closing_runs() {
    std::vector<ClosingRun> found;
    for (const CheckFacts& row : check_facts::fake_tool_checks()) {
        std::vector<std::string> commands;
        for (const std::string& run : row.runs) commands.push_back(run.substr(0, run.find_first_of(" |")));
        auto last_other =
            std::find_if(commands.rbegin(), commands.rend(), [](const std::string& c) { return c != "stop"; });
        if (last_other != commands.rend() && last_other != commands.rbegin())
            found.push_back({row.check.name, row.check.run, *last_other});
    }
    return found;
}

class ClosingRunTest : public VanishingToolTest, public ::testing::WithParamInterface<ClosingRun> {};

TEST_P(ClosingRunTest, ClosingRunThatCannotStartDoesNotFailTheCheck) {
    ScopedEnv vanish(fake_tool::vanish_after_variable, GetParam().last_command);
    auto failure = test_support::failure_of(GetParam().run);
    EXPECT_FALSE(failure) << failure->message();
    // The tool was gone before the closing run: it could not have started.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_path)));
    expect_no_home_left();
}

INSTANTIATE_TEST_SUITE_P(Checks, ClosingRunTest, ::testing::ValuesIn(closing_runs()),
                         [](const ::testing::TestParamInfo<ClosingRun>& info) { return std::string(info.param.name); });

}  // namespace
