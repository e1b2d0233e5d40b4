// What a check's records keep of its runs and polls, against scripted children of the fake tool: the bytes of
// each stream once, shared with the capture; which run the check judged; and how the tool itself ended when
// something it started kept its output open past the check's bound.
#include "tests/support/row_name.h"
#include "tooling/expect.h"
#include "tooling/isolated_home.h"
#include "tooling/poll_child.h"
#include "tooling/run_record.h"
#include "tooling/timeout.h"
#include "tooling/tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

using testing::HasSubstr;

namespace {

using test_support::PrintTo;

using namespace tooling;

struct RunKind {
    const char* name;
    bool poll;
};

// The check's way of running `args` as this row's kind, to its end.
CapturedRun run_to_end(const RunKind& kind, const IsolatedHome& home, std::initializer_list<std::string_view> args) {
    if (kind.poll) return PollChild::launch(home, args, "start").collect_output("wait");
    return ToolRunner::for_home(home).add_args(args).run().expect_started("start");
}

class RecordedRun : public testing::TestWithParam<RunKind> {};

TEST_P(RecordedRun, SharesEachStreamWithTheCaptureAndIsTheJudgedOne) {
    CheckRecords records;
    RecordScope scope(&records);
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = run_to_end(GetParam(), home, {"child", R"(out:to stdout\n)", R"(err:to stderr\n)", "exit:3"});
    ASSERT_EQ(records.runs.size(), 1u);
    const RunRecord& record = records.runs[0];
    EXPECT_EQ(run.stdout_bytes(), "to stdout\n");
    EXPECT_EQ(run.stderr_bytes(), "to stderr\n");
    // One copy: the record's bytes are the capture's, not a copy of them.
    EXPECT_EQ(run.stdout_bytes().data(), bytes_of(record.out).data());
    EXPECT_EQ(run.stderr_bytes().data(), bytes_of(record.err).data());
    EXPECT_EQ(run.exit_code(), 3);
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(0));
}

TEST_P(RecordedRun, SaysHowTheToolItselfEndedWhenAGrandchildKeptItsOutput) {
    CheckRecords records;
    RecordScope scope(&records);
    // The tool exits at once; the bound leaves it ample time to have done so (a sanitized build starts slowly),
    // while the grandchild holds the output far past it.
    CheckDeadline bound(4);
    IsolatedHome home = IsolatedHome::create();
    try {
        (void)run_to_end(GetParam(), home, {"child", R"(out:before\n)", "orphan:8", "exit:5"});
        ADD_FAILURE() << "the run should have timed out";
    } catch (const CheckFailure& failure) {
        EXPECT_THAT(std::string(failure.what()), HasSubstr("timed out after 4 s")) << failure.what();
    }
    ASSERT_EQ(records.runs.size(), 1u);
    EXPECT_EQ(records.runs[0].ending, RunRecord::Ending::timed_out);
    EXPECT_EQ(records.runs[0].tool_itself_ended, std::optional<std::string>("exit status: 5"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordedRun, testing::Values(RunKind{"ToolRun", false}, RunKind{"Poll", true}),
                         test_support::RowName());

// A poll's output read after a later run makes the poll the judged run, as in the poll checks.
TEST(RecordedRuns, APollReadAfterALaterRunIsTheJudgedOne) {
    CheckRecords records;
    RecordScope scope(&records);
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", R"(out:polled\n)"}, "start");
    CapturedRun later = ToolRunner::for_home(home).add_args({"child", "exit:0"}).run().expect_started("start");
    EXPECT_EQ(later.exit_code(), 0);
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(1));
    CapturedRun polled = std::move(poll).collect_output("wait");
    EXPECT_EQ(polled.stdout_text(), "polled\n");
    EXPECT_EQ(records.judged_run(), std::optional<std::size_t>(0));
}

}  // namespace
