// The tool runner against the fake tool's probes: whole output on both streams, the three input cases, the
// environment, exit codes and signals, arguments exactly, and runs on several threads at once.
#include "tooling/tool_runner.h"
#include "tooling/isolated_home.h"

#include "tests/fake_tool/test_support.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <thread>

namespace {

using test_support::PrintTo;

namespace fs = std::filesystem;
using tooling::CapturedRun;
using tooling::IsolatedHome;
using tooling::ToolRunner;

class ToolRunnerTest : public ::testing::Test {
protected:
    // A completed run of the fake with these arguments.
    CapturedRun probe(std::initializer_list<std::string_view> args, std::optional<std::string> input = std::nullopt) {
        ToolRunner runner = ToolRunner::for_home(home_);
        runner.add_arg("probe").add_args(args);
        if (input) runner.set_stdin(std::move(*input));
        auto outcome = runner.run();
        if (!outcome.ok()) ADD_FAILURE() << "the fake did not start: " << outcome.error();
        return std::move(outcome).expect_started("probe failed");
    }

    IsolatedHome home_ = IsolatedHome::create();
};

TEST_F(ToolRunnerTest, CapturesSeveralMebibytesOnBothStreamsWhole) {
    // More than any pipe buffers, written in alternation: a runner that read one stream after the other
    // would stall here.
    const std::size_t out_lines = 450'000, err_lines = 350'000;  // about 4 MB and 3 MB
    CapturedRun run = probe({"spew", std::to_string(out_lines), std::to_string(err_lines)});
    EXPECT_EQ(run.exit_code(), 0);
    const std::string out = fake_tool::numbered_lines('O', out_lines);
    const std::string err = fake_tool::numbered_lines('E', err_lines);
    EXPECT_EQ(run.stdout_bytes().size(), out.size());
    EXPECT_EQ(run.stderr_bytes().size(), err.size());
    EXPECT_TRUE(run.stdout_bytes() == out);  // not EXPECT_EQ: a mismatch would print megabytes
    EXPECT_TRUE(run.stderr_bytes() == err);
}

struct InputCase {
    const char* name;
    std::optional<std::string> input;  // nullopt: no input given
    std::string seen;                  // what the tool reads before end of input
};

class InputTest : public ToolRunnerTest, public ::testing::WithParamInterface<InputCase> {};

// The fake echoes its input up to end of input: a run that completes shows the end came, and where.
TEST_P(InputTest, ToolReadsExactlyTheGivenBytesThenEndOfInput) {
    const InputCase& c = GetParam();
    CapturedRun run = probe({"echo"}, c.input);
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(run.stdout_bytes() == c.seen)
        << "read " << run.stdout_bytes().size() << " bytes, want " << c.seen.size();
}

INSTANTIATE_TEST_SUITE_P(
    ToolRunner, InputTest,
    ::testing::Values(InputCase{"none", std::nullopt, ""}, InputCase{"empty", std::string(), ""},
                      InputCase{"body_with_line_feed", "hello world\n", "hello world\n"},
                      InputCase{"body_without_line_feed", "my commune message", "my commune message"},
                      InputCase{"binary", std::string("\0\xFF\r\n\x1A", 5), std::string("\0\xFF\r\n\x1A", 5)},
                      InputCase{"larger_than_a_pipe", fake_tool::numbered_lines('I', 300'000),
                                fake_tool::numbered_lines('I', 300'000)}),
    test_support::RowName());

TEST_F(ToolRunnerTest, ToolThatLeavesALargeInputUnreadDoesNotHarmTheRun) {
    CapturedRun run = probe({"exit", "7"}, fake_tool::numbered_lines('I', 1'000'000));
    EXPECT_EQ(run.exit_code(), 7);
}

TEST_F(ToolRunnerTest, SetsTheHomeVariablesAndRemovesOnlyWhatItIsTold) {
    test_support::ScopedEnv session("MIVO_SESSION_ID", "from-the-suite");
    test_support::ScopedEnv kept("FAKE_PROBE_KEPT", "kept value");
    test_support::ScopedEnv home("HOME", "/the/suites/own/home");
    const std::string h = home_.path().string();
    const std::string variables =
        "HOME=" + h + "\nUSERPROFILE=" + h + "\nULM_HOME=" + h + "/.ulm\n" + "FAKE_PROBE_KEPT=kept value\n";

    CapturedRun kept_run = probe({"env", "HOME", "USERPROFILE", "ULM_HOME", "FAKE_PROBE_KEPT", "MIVO_SESSION_ID"});
    EXPECT_EQ(kept_run.stdout_bytes(), variables + "MIVO_SESSION_ID=from-the-suite\n");

    auto removed =
        ToolRunner::for_home(home_)
            .add_args({"probe", "env", "HOME", "USERPROFILE", "ULM_HOME", "FAKE_PROBE_KEPT", "MIVO_SESSION_ID"})
            .without_session()
            .run();
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(std::move(removed).expect_started("x").stdout_bytes(), variables + "MIVO_SESSION_ID unset\n");
}

TEST_F(ToolRunnerTest, RemovesAVariableTheSuiteDoesNotHave) {
    auto run = ToolRunner::for_home(home_).add_args({"probe", "env", "MIVO_SESSION_ID"}).without_session().run();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(std::move(run).expect_started("x").stdout_bytes(), "MIVO_SESSION_ID unset\n");
}

TEST_F(ToolRunnerTest, PassesArgumentsExactlyWithoutAShell) {
    CapturedRun run = probe({"args", "", "two words", "\"quoted\"", "$HOME", "*", "a\\b", "line\nbreak", "--all"});
    EXPECT_EQ(run.stdout_bytes(), "0:\n9:two words\n8:\"quoted\"\n5:$HOME\n1:*\n3:a\\b\n10:line\nbreak\n5:--all\n");
}

TEST_F(ToolRunnerTest, RunsInTheSuitesWorkingDirectory) {
    CapturedRun run = probe({"cwd"});
    EXPECT_EQ(run.stdout_bytes(), fs::current_path().string() + "\n");
}

TEST_F(ToolRunnerTest, ToolHoldsNoDescriptorBeyondItsThreeStreams) {
    CapturedRun run = probe({"fds"});
    EXPECT_EQ(run.stdout_bytes(), "");
}

TEST_F(ToolRunnerTest, InvalidUtf8IsKeptAsBytesAndReadAsReplacementCharacters) {
    CapturedRun run = probe({"bytes", "ff52454144593ac0", "e282"});  // "\xFFREADY:\xC0", "\xE2\x82"
    EXPECT_EQ(run.stdout_bytes(), "\xFFREADY:\xC0");
    EXPECT_EQ(run.stderr_bytes(), "\xE2\x82");
    EXPECT_EQ(run.stdout_text(), "\xEF\xBF\xBDREADY:\xEF\xBF\xBD");
    EXPECT_EQ(run.stderr_text(), "\xEF\xBF\xBD");
}

class ExitCodeTest : public ToolRunnerTest, public ::testing::WithParamInterface<int> {};

TEST_P(ExitCodeTest, AnyExitCodeIsACompletedRun) {
    CapturedRun run = probe({"exit", std::to_string(GetParam())});
    EXPECT_EQ(run.status(), std::optional<std::int32_t>(GetParam()));
    EXPECT_EQ(run.exit_code(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(ToolRunner, ExitCodeTest, ::testing::Values(0, 1, 2, 99, 255), test_support::RowName());

// SIGINT and SIGPIPE too, which the suite itself blocks or ignores: the tool gets the default disposition.
struct Signal {
    const char* name;
    int number;
};

class SignalTest : public ToolRunnerTest, public ::testing::WithParamInterface<Signal> {};

TEST_P(SignalTest, ToolEndedBySignalHasNoExitCodeAndCountsAsMinusOne) {
    CapturedRun run = probe({"signal", std::to_string(GetParam().number)});
    EXPECT_EQ(run.status(), std::nullopt);
    EXPECT_EQ(run.exit_code(), -1);
}

INSTANTIATE_TEST_SUITE_P(ToolRunner, SignalTest,
                         ::testing::Values(Signal{"SIGKILL", SIGKILL}, Signal{"SIGTERM", SIGTERM},
                                           Signal{"SIGINT", SIGINT}, Signal{"SIGPIPE", SIGPIPE}),
                         test_support::RowName());

// A tool that lingers must hold no other run's pipes: short runs made while long-lived children start on
// other threads still end as soon as their own tools do. Were a pipe end of a short run inherited by a
// long-lived child, that run could not end before the child, and the children wait for a gate that opens
// only after every short run has ended.
TEST_F(ToolRunnerTest, LongLivedChildrenInOtherThreadsDoNotDelayShortRuns) {
    const fs::path dir = fake_tool::private_temp_dir() / "long-lived";
    fs::create_directories(dir);
    const std::string gate = (dir / "gate").string();
    // Each child gives up by itself after this long, so a fault fails the test instead of hanging it.
    const std::string give_up_seconds = "30";
    constexpr int long_runs = 6, short_runs = 24;

    std::vector<std::optional<tooling::RunOutcome>> long_outcomes(long_runs);
    std::atomic<int> long_done{0};
    std::vector<std::thread> long_threads;
    std::vector<int> short_codes;
    for (int i = 0; i < short_runs; ++i) {
        // Interleaved: children start on their threads while this thread spawns and reads its own runs.
        if (i % (short_runs / long_runs) == 0) {
            long_threads.emplace_back([&, slot = long_threads.size()] {
                long_outcomes[slot] =
                    ToolRunner::for_home(home_).add_args({"probe", "wait-for", gate, give_up_seconds}).run();
                ++long_done;
            });
        }
        short_codes.push_back(probe({"exit", std::to_string(i)}).exit_code());
    }
    const int long_done_before_gate = long_done;
    tooling::write_file(gate, "");
    for (std::thread& t : long_threads) t.join();

    EXPECT_EQ(long_done_before_gate, 0) << "the short runs ended only after long-lived children";
    std::vector<int> expected_codes(short_runs);
    std::iota(expected_codes.begin(), expected_codes.end(), 0);
    EXPECT_EQ(short_codes, expected_codes);
    for (auto& outcome : long_outcomes) {
        ASSERT_TRUE(outcome && outcome->ok());
        EXPECT_EQ(std::move(*outcome).expect_started("x").exit_code(), 0);  // 3: the gate never came
    }
}

}  // namespace
