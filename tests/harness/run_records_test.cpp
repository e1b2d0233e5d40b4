// What a failed check's records become: the transcript's account of each run (its start in the check, how the
// tool itself ended, where its bytes are), the folder's plan within its cap, and the suite's own running out
// of memory reported as the suite's error rather than the tool's failure.
#include "tests/harness/harness_fixture.h"

#include "suite/harness/artifacts.h"
#include "tests/support/row_name.h"
#include "tooling/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <new>
#include <string>

namespace {

using test_support::PrintTo;
using testing::HasSubstr;
using testing::Not;

using tooling::CheckRecords;
using tooling::RunRecord;
using namespace std::chrono_literals;

tooling::SharedBytes bytes(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// A poll started at 0.1 s that ended at 2.1 s, with a delivery at 0.6 s between: the poll check's shape.
CheckRecords poll_and_deliver() {
    CheckRecords records;
    records.check_started = std::chrono::steady_clock::time_point{} + 10s;
    RunRecord poll;
    poll.kind = "poll";
    poll.program = "/bin/mivo";
    poll.arguments = {"poll", "p"};
    poll.stdin_inherited = true;
    poll.started = records.check_started + 100ms;
    poll.duration = 2000ms;
    poll.ending = RunRecord::Ending::timed_out;
    poll.how_it_ended = "timed out after 2 s";
    poll.tool_itself_ended = "exit status: 0";
    poll.out = bytes(std::string("nul \x00 esc \x1b bad \xff\n", 18));
    RunRecord deliver;
    deliver.kind = "run";
    deliver.program = "/bin/mivo";
    deliver.arguments = {"deliver", "p"};
    deliver.stdin_bytes = "hello\n";
    deliver.started = records.check_started + 600ms;
    deliver.duration = 50ms;
    deliver.ending = RunRecord::Ending::exited;
    deliver.how_it_ended = "exit status: 0";
    deliver.err = bytes("SENT:p\n");
    records.runs = {poll, deliver};
    return records;
}

TEST(Transcript, TellsEachRunsStartHowTheToolItselfEndedAndWhereItsBytesAre) {
    CheckRecords records = poll_and_deliver();
    tooling::RecordScope scope(&records);
    tooling::note_judged(0);  // the poll's output was read after the delivery
    suite::FailureNote failure{"poll should have received the message", "checks/poll_spool.cpp:24:5"};
    suite::ArtifactsPlan plan = suite::plan_check_artifacts("native_poll_and_deliver", records, failure);
    std::string text = suite::transcript_text("native_poll_and_deliver", records, failure, 1 << 20, &plan);
    for (const char* part : {
             "started: 0.100s after the check started\n",
             "started: 0.600s after the check started\n",
             "ended by the suite: timed out after 2 s\nthe tool itself had ended: exit status: 0; something it "
             "started kept its output open\n",
             "(as written, every byte: run-1.stdout)\n",
             "(as written, every byte: run-2.stderr)\n",
             "the expectation that failed came after run 2 and judged run 1:\n",
             "the reproducer replays runs 1 to 2, from home_before_run/\n",
         })
        EXPECT_THAT(text, HasSubstr(part)) << part << "\n---\n" << text;
    EXPECT_THAT(text, Not(HasSubstr("run-1.stderr"))) << "an empty stream has no file";
    EXPECT_THAT(text, Not(HasSubstr("== left out =="))) << text;
}

struct CapCase {
    const char* name;
    std::size_t cap;
    std::size_t judged_out_kept, other_err_kept;  // run 1's stdout (judged), run 2's stderr
    std::vector<std::string> left_out;
};

class ArtifactsCap : public testing::TestWithParam<CapCase> {};

// Within the cap the reproducer's inputs come first, then the judged run's streams, then the others; what does
// not fit is named.
TEST_P(ArtifactsCap, KeepsWhatFitsAndNamesTheRest) {
    const CapCase& row = GetParam();
    CheckRecords records = poll_and_deliver();
    tooling::RecordScope scope(&records);
    tooling::note_judged(0);
    suite::ArtifactsPlan plan = suite::plan_artifacts(records, row.cap, 0);
    EXPECT_EQ(plan.runs[0].out_kept, row.judged_out_kept);
    EXPECT_EQ(plan.runs[1].err_kept, row.other_err_kept);
    EXPECT_EQ(plan.left_out, row.left_out);
    std::string text = suite::transcript_text("c", records, {"m", "l"}, 1 << 20, &plan);
    if (row.left_out.empty()) {
        EXPECT_THAT(text, Not(HasSubstr("\n== left out ==\n")));
    } else {
        EXPECT_THAT(text, HasSubstr("\n== left out ==\n"));
    }
    for (const std::string& item : row.left_out) EXPECT_THAT(text, HasSubstr("\n  " + item + "\n")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArtifactsCap,
    testing::Values(CapCase{"EverythingFits", 100, 18, 7, {}},
                    // Run 2's input (6 bytes, the reproducer feeds it) and the judged stream come first.
                    CapCase{"TheOtherRunsStreamInPart", 6 + 18 + 3, 18, 3, {"the end of run-2.stderr: 4 bytes"}},
                    CapCase{"OnlyTheInput", 6, 0, 0, {"all of run-1.stdout: 18 bytes", "all of run-2.stderr: 7 bytes"}},
                    CapCase{"NothingAtAll",
                            0,
                            0,
                            0,
                            {"run-2.stdin: 6 bytes", "all of run-1.stdout: 18 bytes", "all of run-2.stderr: 7 bytes"}}),
    test_support::RowName());

// The judged run follows what the check read last, unless a run came after that read.
TEST(JudgedRun, IsTheRunReadLastUnlessALaterRunFollowed) {
    CheckRecords records = poll_and_deliver();
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(1)) << "nothing read: the last run";
    tooling::RecordScope scope(&records);
    tooling::note_judged(0);
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(0));
    records.runs.push_back(records.runs[1]);
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(2)) << "a run after the read: the last one";
    tooling::note_judged(7);
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(2)) << "no such run: nothing noted";
    EXPECT_EQ(CheckRecords{}.judged_run(), std::nullopt);
}

[[noreturn]] void runs_out_of_memory() { throw std::bad_alloc(); }
void passes() {}

suite::Check must_fail(suite::Check check) {
    check.should_fail = suite::ShouldFail::yes;
    return check;
}

// The suite's own allocation failing says nothing of the tool: an <error> of the suite's kind in every junit
// document, never an assertion that failed, and a check that must fail cannot pass by it.
TEST(SuiteError, OutOfMemoryInACheckIsTheSuitesErrorNeverTheTools) {
    const std::array checks = {
        suite::integration_check("alpha_passes", 1, passes),
        suite::integration_check("beta_runs_out_of_memory", 2, runs_out_of_memory),
        must_fail(suite::integration_check("gamma_must_fail", 3, runs_out_of_memory)),
    };
    harness_test::RunSetup setup;
    setup.env = {{"NATIVE_MIVO_UNSTABLE", ""}};
    harness_test::HarnessRun run =
        harness_test::run(checks, {"-Zunstable-options", "--format", "junit", "--test-threads", "1"}, setup);
    EXPECT_EQ(run.status, 101);
    EXPECT_THAT(run.out, HasSubstr("tests=\"3\" failures=\"0\" errors=\"2\"")) << run.out;
    for (const char* name : {"beta_runs_out_of_memory", "gamma_must_fail"}) {
        ASSERT_THAT(run.out, HasSubstr(tooling::fill("name=\"{}\"", name)));
        std::size_t at = run.out.find(tooling::fill("name=\"{}\"", name));
        std::string testcase = run.out.substr(at, run.out.find("</testcase>", at) - at);
        EXPECT_THAT(testcase, HasSubstr("<error type=\"suite error\" message=\"error: the suite ran out of memory"))
            << testcase;
        EXPECT_THAT(testcase, Not(HasSubstr("type=\"assert\""))) << testcase;
    }

    harness_test::HarnessRun pretty = harness_test::run(checks, {"--test-threads", "1"});
    EXPECT_EQ(pretty.status, 101);
    EXPECT_THAT(pretty.out, HasSubstr("test gamma_must_fail - should panic ... FAILED\n")) << pretty.out;
    EXPECT_THAT(pretty.out,
                HasSubstr("error: the suite ran out of memory while running this check (std::bad_alloc); this "
                          "is an error of the suite, not a failure of the tool\n"))
        << pretty.out;
}

}  // namespace
