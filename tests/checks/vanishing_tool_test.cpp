// The checks against a tool path that is a symlink to the fake, which a test removes before a check (a tool
// that does not exist) or which the fake removes itself during a check (a closing run that cannot start).
#include "suite/harness/harness.h"
#include "suite/registry.h"
#include "tests/checks/check_table.h"
#include "tests/fake_tool/test_support.h"
#include "tooling/format.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_contract.h"
#include "tooling/tool_runner.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using check_tests::Check;
using test_support::ScopedEnv;

#define CHECK NATIVE_MIVO_CHECK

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

struct FirstRun {
    Check check;
    std::string failure;
};

void PrintTo(const FirstRun& r, std::ostream* os) { *os << r.check.name; }

// Where the first run has a start message, the failure reads it, ": " and the not-found error.
const FirstRun first_runs[] = {
    {CHECK(native_setup), "failed to run mivo setup testid"},
    {CHECK(native_stop_all), "failed to run mivo stop --all"},
    {CHECK(native_stop_nonexistent), "failed to run mivo stop nosuchid"},
    {CHECK(native_list_empty), "failed to run mivo list"},
    {CHECK(native_deliver), "setup recvr failed"},
    {CHECK(native_deliver_no_target), "deliver_no_target failed"},
    {CHECK(native_deliver_with_both_args_backward_compat), "setup failed"},
    {CHECK(native_deliver_without_from_arg_resolution_error), "setup failed"},
    {CHECK(native_send_without_from_resolution_error), "send without from failed"},
    // A preparing run without a start message of its own fails as a setup step.
    {CHECK(native_reply), "failed to start the tool for a setup step"},
    {CHECK(native_reply_without_my_id_resolution_error), "reply without my_id failed"},
    {CHECK(native_session_resume_empty), "failed to run mivo session-resume"},
    {CHECK(native_cleanup_session_empty), "failed to run mivo cleanup-session"},
    {CHECK(native_session_resume_skip_worker), "failed to run mivo session-resume"},
    {CHECK(native_live_commune_with_explicit_id), "setup failed"},
    {CHECK(native_live_commune_without_self_id_resolution_error), "commune without self_id failed"},
    {CHECK(native_live_psyche_download_without_self_id_resolution_error), "psyche-download without self_id failed"},
    {CHECK(native_live_signoff_with_true_as_first_arg), "signoff true failed"},
    {CHECK(native_reboot_without_id_resolution_error), "reboot without id failed"},
};

class MissingToolTest : public VanishingToolTest, public ::testing::WithParamInterface<FirstRun> {};

TEST_P(MissingToolTest, CheckFailsAtItsFirstRun) {
    fs::remove(link_path);
    auto failure = test_support::failure_of(GetParam().check.run);
    ASSERT_TRUE(failure) << "the check passed without a tool";
    EXPECT_EQ(failure->message(), GetParam().failure + ": No such file or directory");
    expect_no_home_left();
}

INSTANTIATE_TEST_SUITE_P(Checks, MissingToolTest, ::testing::ValuesIn(first_runs),
                         [](const ::testing::TestParamInfo<FirstRun>& info) {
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
    EXPECT_NE(transcript.find("failed to run mivo stop nosuchid: " + GetParam().reason), std::string::npos)
        << transcript;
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
    Check check;
    const char* last_command;  // the fake removes the tool path after this command's run
};

void PrintTo(const ClosingRun& r, std::ostream* os) { *os << r.check.name; }

const ClosingRun closing_runs[] = {
    {CHECK(native_deliver), "deliver"},
    {CHECK(native_deliver_with_both_args_backward_compat), "deliver"},
    {CHECK(native_deliver_without_from_arg_resolution_error), "deliver"},
    {CHECK(native_reply), "reply"},
    {CHECK(native_live_commune_with_explicit_id), "live"},
};

class ClosingRunTest : public VanishingToolTest, public ::testing::WithParamInterface<ClosingRun> {};

TEST_P(ClosingRunTest, ClosingRunThatCannotStartDoesNotFailTheCheck) {
    ScopedEnv vanish(fake_tool::vanish_after_variable, GetParam().last_command);
    auto failure = test_support::failure_of(GetParam().check.run);
    EXPECT_FALSE(failure) << failure->message();
    // The tool was gone before the closing run: it could not have started.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link_path)));
    expect_no_home_left();
}

INSTANTIATE_TEST_SUITE_P(Checks, ClosingRunTest, ::testing::ValuesIn(closing_runs),
                         [](const ::testing::TestParamInfo<ClosingRun>& info) {
                             return std::string(info.param.check.name);
                         });

}  // namespace
