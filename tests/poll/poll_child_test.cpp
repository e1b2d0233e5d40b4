// The poll child's operations against scripted children of the fake tool, and the reader's line rules on
// plain pipes where the 8 KiB buffer's boundaries matter.
#include "poll_test_support.h"

#include "platform/pipe.h"
#include "tests/support/row_name.h"
#include "tests/support/waits.h"
#include "tooling/isolated_home.h"
#include "tooling/poll_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using test_support::PrintTo;

using namespace tooling;
using poll_test::await_file;
using Clock = std::chrono::steady_clock;

// Bounds the waits that are expected to succeed: a child that never ends fails its test after a
// minute instead of hanging the whole run.
constexpr auto far_away = std::chrono::seconds(60);

// Lets the child end, then joins the reader: the capture is then complete.
std::string complete_capture(PollChild& poll, LiveCapture& capture) {
    // Only EXPECT fits here, because gtest's ASSERT macros return without a value and this
    // function returns a string. The child's end alone is not enough either: its last bytes may
    // still be in the pipe, so the snapshot has to come after the join.
    EXPECT_TRUE(poll.wait_until(Clock::now() + far_away).has_value());
    EXPECT_TRUE(capture.join_reader());
    return capture.snapshot().kept();
}

struct LineCase {
    const char* name;
    const char* script;  // escapes as the fake child reads them
    const char* captured;
};

class CapturedLines : public testing::TestWithParam<LineCase> {};

// The scripts are raw strings, so the child decodes their escapes, while the compiler decodes
// those in the expected text. For a\r\nb the carriage return before the line feed goes, and the
// unfinished b gets a line feed at the end of the stream: a\nb\n.
TEST_P(CapturedLines, HoldsWholeLinesEachEndedByOneLineFeed) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", GetParam().script}, "start");
    LiveCapture capture = poll.capture_stdout();
    EXPECT_EQ(complete_capture(poll, capture), GetParam().captured);
}

// An invalid line takes everything after it along, so "after" and "two" are missing from the
// results although they are valid themselves. The bytes ED A0 80 would encode the surrogate
// U+D800, which UTF-8 forbids.
INSTANTIATE_TEST_SUITE_P(
    LineRules, CapturedLines,
    testing::Values(LineCase{"CrLfBecomesLf", R"(out:a\r\nb)", "a\nb\n"},
                    LineCase{"FinalCrWithoutLfStays", R"(out:x\r)", "x\r\n"},
                    LineCase{"CrInsideALineStays", R"(out:a\rb\n)", "a\rb\n"},
                    LineCase{"OnlyOneCrBeforeLfGoes", R"(out:a\r\r\n)", "a\r\n"},
                    LineCase{"EmptyLinesAreKept", R"(out:\n\r\n\n)", "\n\n\n"},
                    LineCase{"NoOutputNoText", "exit:0", ""},
                    LineCase{"MultibyteUtf8IsAccepted", R"(out:h\xc3\xa9 \xe2\x82\xac\n)", "h\xc3\xa9 \xe2\x82\xac\n"},
                    LineCase{"InvalidLineEndsTheCapture", R"(out:ok\n\xff bad\nafter\n)", "ok\n"},
                    LineCase{"InvalidUnfinishedLastLineIsDropped", R"(out:ok\n\xc3)", "ok\n"},
                    LineCase{"SurrogateEncodingIsInvalid", R"(out:one\n\xed\xa0\x80\ntwo\n)", "one\n"}),
    test_support::RowName());

// Guards the state kept between reads: a reader that judged each read by itself would drop the bad
// line and then take up "later" again.
TEST(CapturedLines, ValidLinesWrittenAfterAnInvalidOneAreNotCaptured) {
    IsolatedHome home = IsolatedHome::create();
    // Separate writes, so the valid lines come in reads of their own after the bad one.
    PollChild poll =
        PollChild::launch(home, {"child", R"(out:ok\n)", R"(out:\xfe\n)", "sleep:50", R"(out:later\n)"}, "start");
    LiveCapture capture = poll.capture_stdout();
    EXPECT_EQ(complete_capture(poll, capture), "ok\n");
}

TEST(CapturedLines, SnapshotRightAfterCaptureStdoutIsEmpty) {
    IsolatedHome home = IsolatedHome::create();
    std::string gate = (home.path() / "gate").string();
    // The child waits at the gate before its first write, so the empty snapshot below does not
    // depend on timing.
    PollChild poll = PollChild::launch(home, {"child", "gate:" + gate, R"(out:late\n)"}, "start");
    LiveCapture capture = poll.capture_stdout();
    EXPECT_EQ(capture.snapshot(), "");
    // Constructing the stream creates the file, and its existence is what opens the gate; no
    // content is needed.
    std::ofstream(gate).flush();
    EXPECT_EQ(complete_capture(poll, capture), "late\n");
}

struct UnfinishedCase {
    const char* name;
    const char* ending;  // what the child does after the gate opens
    const char* captured;
};

class UnfinishedLine : public testing::TestWithParam<UnfinishedCase> {};

TEST_P(UnfinishedLine, IsAbsentUntilItsLineFeedOrTheEndOfTheStream) {
    IsolatedHome home = IsolatedHome::create();
    std::string written = (home.path() / "written").string();
    std::string gate = (home.path() / "gate").string();
    // One write holds the whole line and the unfinished one, so a reader that has the first has both.
    PollChild poll = PollChild::launch(
        home, {"child", R"(out:first\npartial)", "touch:" + written, "gate:" + gate, GetParam().ending}, "start");
    LiveCapture capture = poll.capture_stdout();
    // The child touches this file after its write, so from here on both parts are in the pipe or
    // already read. The next wait covers the reader's side.
    await_file(written);
    ASSERT_TRUE(test_support::wait_until("the captured first line", [&] { return !capture.snapshot().empty(); }));
    EXPECT_EQ(capture.snapshot(), "first\n");
    // Rules out the end of the stream as a reason to release the unfinished line. The snapshot is
    // then repeated, so that "partial" is known to be withheld while the child still runs.
    ASSERT_FALSE(poll.try_status().has_value());  // the stream is still open
    EXPECT_EQ(capture.snapshot(), "first\n");
    std::ofstream(gate).flush();
    EXPECT_EQ(complete_capture(poll, capture), GetParam().captured);
}

// In the first row the withheld "partial" and the later " line\n" join into one line; in the
// second the stream ends and the reader adds the missing line feed.
INSTANTIATE_TEST_SUITE_P(Endings, UnfinishedLine,
                         testing::Values(UnfinishedCase{"EndedByItsLineFeed", R"(out: line\n)",
                                                        "first\npartial line\n"},
                                         UnfinishedCase{"EndedByTheEndOfTheStream", "exit:0", "first\npartial\n"}),
                         test_support::RowName());

TEST(LiveCapture, SecondCaptureFindsNoStdout) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", "exit:0"}, "start");
    LiveCapture first = poll.capture_stdout();
    try {
        (void)poll.capture_stdout();
        // FAIL records the failure and returns; it does not throw a CheckFailure, so the handler
        // below cannot mistake it for the expected one.
        FAIL() << "a second capture_stdout should fail";
    } catch (const CheckFailure& failure) {
        EXPECT_EQ(failure.message(), "poll stdout missing");
    }
    // The refused second call must leave the first capture working; the expectations inside the
    // helper check that, so the returned text is not needed.
    complete_capture(poll, first);
}

TEST(LiveCapture, ReleasedCaptureKeepsReadingUntilTheEndOfTheStream) {
    IsolatedHome home = IsolatedHome::create();
    std::string gate = (home.path() / "gate").string();
    std::string done = (home.path() / "done").string();
    {
        // The gate comes before any output, so all of it is written after the scope below has
        // destroyed the capture and then the poll.
        PollChild poll =
            PollChild::launch(home, {"child", "gate:" + gate, "outbulk:1", R"(out:\n)", "touch:" + done}, "start");
        LiveCapture capture = poll.capture_stdout();
    }
    // Both handles are gone and the child runs on: a reader that had stopped would leave it blocked on a full
    // pipe, or ended by a broken one, before it could leave its sign.
    std::ofstream(gate).flush();
    await_file(done);
}

// The gate opens after the poll is destroyed, so the sign can come only from a child that outlived
// its handle.
TEST(PollChild, ReleaseDoesNotEndTheChild) {
    IsolatedHome home = IsolatedHome::create();
    std::string gate = (home.path() / "gate").string();
    std::string done = (home.path() / "done").string();
    { PollChild poll = PollChild::launch(home, {"child", "gate:" + gate, "touch:" + done}, "start"); }
    std::ofstream(gate).flush();
    await_file(done);
}

struct PassedDeadline {
    const char* name;
    std::chrono::milliseconds ago;
};

class DeadlinePassed : public testing::TestWithParam<PassedDeadline> {};

TEST_P(DeadlinePassed, WaitUntilReportsTimedOutWithoutAQuery) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", "exit:3"}, "start");
    ASSERT_TRUE(poll.wait_until(Clock::now() + far_away).has_value());
    // The child has ended: any query would now report it, so only a wait that makes none can time out.
    EXPECT_FALSE(poll.wait_until(Clock::now() - GetParam().ago).has_value());
}

// With zero milliseconds the deadline is taken just before the call and may equal the clock's
// reading inside it, so a deadline equal to the present must count as passed.
INSTANTIATE_TEST_SUITE_P(HowLongAgo, DeadlinePassed,
                         testing::Values(PassedDeadline{"JustNow", std::chrono::milliseconds(0)},
                                         PassedDeadline{"ASecondAgo", std::chrono::milliseconds(1000)}),
                         test_support::RowName());

class EndedChild : public testing::TestWithParam<int> {};

TEST_P(EndedChild, IsSeenAtTheFirstQueryWhateverItsStatus) {
    IsolatedHome home = IsolatedHome::create();
    std::string code = std::to_string(GetParam());
    PollChild poll = PollChild::launch(home, {"child", "exit:" + code}, "start");
    ASSERT_TRUE(test_support::wait_until("the child's end", [&] { return poll.try_status().has_value(); }));
    // The status was already reported to the wait above. POSIX lets a child be reaped once, so the
    // poll has to remember the result and give it again.
    std::optional<platform::ExitStatus> status = poll.wait_until(Clock::now() + far_away);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, GetParam());
    EXPECT_EQ(platform::describe(*status), "exit status: " + code);
}

// Zero makes sure that a successful end is not confused with "no status yet"; 255 is the largest
// code that fits the eight bits POSIX passes on.
INSTANTIATE_TEST_SUITE_P(Codes, EndedChild, testing::Values(0, 1, 3, 255), test_support::RowName());

TEST(Terminate, OnAnEndedChildIsHarmless) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", "exit:0"}, "start");
    ASSERT_TRUE(test_support::wait_until("the child's end", [&] { return poll.try_status().has_value(); }));
    // Neither call may turn the recorded success into a death by signal, and the second must cope
    // with a child that is already dealt with.
    poll.terminate();
    poll.terminate();
    std::optional<platform::ExitStatus> status = poll.try_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << platform::describe(*status);
}

TEST(Terminate, EndsARunningChildAndWaitsForIt) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", R"(out:waiting\n)", "hang"}, "start");
    LiveCapture capture = poll.capture_stdout();
    // Without this wait the child could be ended before it wrote its line, and the last
    // expectation would fail by chance.
    ASSERT_TRUE(test_support::wait_until("the child's first line", [&] { return !capture.snapshot().empty(); }));
    poll.terminate();
    // try_status does not wait, so finding a status here shows that terminate itself waited for
    // the child's end.
    std::optional<platform::ExitStatus> status = poll.try_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->success());
    EXPECT_EQ(complete_capture(poll, capture), "waiting\n");
}

// Unlike the live capture, collected bytes keep their carriage return and the invalid FF. Only the
// text form changes: FF becomes U+FFFD, which is EF BF BD in UTF-8.
TEST(CollectOutput, GivesTheStatusAndBothStreamsExactly) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", R"(out:hi\r\n\xff)", R"(err:oops)", "exit:3"}, "start");
    CapturedRun run = std::move(poll).collect_output("wait");
    EXPECT_EQ(run.exit_code(), 3);
    EXPECT_EQ(run.stdout_bytes(), "hi\r\n\xff");
    EXPECT_EQ(run.stdout_text(), "hi\r\n\xEF\xBF\xBD");
    EXPECT_EQ(run.stderr_bytes(), "oops");
}

// Each stream is far larger than a pipe holds, so reading one to its end before the other would
// leave the child blocked and the test stuck.
TEST(CollectOutput, SeveralMiBOnBothStreamsEndComplete) {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"child", "spew:6", R"(out:END)", R"(err:END)"}, "start");
    CapturedRun run = std::move(poll).collect_output("wait");
    EXPECT_EQ(run.exit_code(), 0);
    const std::size_t size = 6u * 1024 * 1024 + 3;
    // These must be ASSERTs: substr throws when its start lies past the end, as size - 3 would in
    // a stream cut short.
    ASSERT_EQ(run.stdout_bytes().size(), size);
    ASSERT_EQ(run.stderr_bytes().size(), size);
    EXPECT_EQ(run.stdout_bytes().substr(size - 3), "END");
    EXPECT_EQ(run.stderr_bytes().substr(size - 3), "END");
    EXPECT_EQ(run.stdout_bytes().substr(0, 26), "abcdefghijklmnopqrstuvwxyz");
}

// The reader's rules where they meet the 8 KiB read buffer: everything is written first, then read.
struct BufferCase {
    const char* name;
    // Owning strings, since the rows are built by concatenation and a pointer into such a
    // temporary would dangle.
    std::string written;
    std::string captured;
};

class ReaderOnAPipe : public testing::TestWithParam<BufferCase> {};

// A flooding poll is read to its end, never stopped: the capture keeps its first whole lines up to half the
// limit and its latest ones up to the other half, and counts what lay between (a line too long to keep too).
TEST(ReaderLimit, KeepsTheFirstAndLatestLinesAndReadsOn) {
    const std::string head = "aaaa\nbbbb\n";
    std::string middle = "cccc\n" + std::string(50, 'l') + "\n";
    for (int i = 0; i < 200000; ++i) middle += "xxxx\n";
    const std::string tail = "yyyy\nzzzz\n";
    const std::string written = head + middle + tail;
    struct Case {
        std::size_t limit;
        std::string kept;
        std::optional<std::size_t> cut_at;
    };
    // With limit 20 each half holds 10 bytes, exactly the two lines of head and of tail. The
    // 1,000,056 bytes of middle are counted as left out. A limit equal to the whole input cuts
    // nothing.
    for (const Case& c : {Case{20, head + tail, head.size()}, Case{written.size(), written, std::nullopt}}) {
        SCOPED_TRACE(c.limit);
        std::error_code ec;
        platform::Pipe pipe = platform::make_pipe(ec);
        ASSERT_FALSE(ec) << ec.message();
        // More than a pipe holds: the writer finishes only if the reader reads on to the end.
        std::error_code write_error;
        std::thread writer([&] {
            pipe.write.write_all(written.data(), written.size(), write_error);
            // The reader returns at the end of the stream, which comes once the write end is
            // closed.
            pipe.write.close();
        });
        LiveCapture::Shared shared;
        read_lines_into(pipe.read, shared, c.limit);
        // The join has to precede the look at write_error, which the writer thread sets.
        writer.join();
        EXPECT_FALSE(write_error) << write_error.message();
        std::string kept = shared.head;
        for (const std::string& block : shared.tail) kept += block;
        // A plain comparison with a short excerpt keeps a failure from printing about a megabyte
        // of text.
        EXPECT_TRUE(kept == c.kept) << kept.substr(0, 100);
        if (c.cut_at) {
            EXPECT_EQ(shared.head.size(), *c.cut_at);
            EXPECT_EQ(shared.left_out, written.size() - c.kept.size());
        } else {
            EXPECT_EQ(shared.left_out, 0u);
        }
    }
}

TEST_P(ReaderOnAPipe, AppliesTheLineRulesAcrossReadBoundaries) {
    std::error_code ec;
    platform::Pipe pipe = platform::make_pipe(ec);
    ASSERT_FALSE(ec) << ec.message();
    // No second thread reads meanwhile, so the pipe must hold a whole row, at most 20,010 bytes
    // here. A much longer row would block this write for good.
    pipe.write.write_all(GetParam().written.data(), GetParam().written.size(), ec);
    ASSERT_FALSE(ec) << ec.message();
    pipe.write.close();
    LiveCapture::Shared shared;
    read_lines_into(pipe.read, shared, tooling::stream_limit);
    // Comparing the head alone suffices while a row stays below half of stream_limit; beyond that,
    // text would move to the tail.
    EXPECT_EQ(shared.head, GetParam().captured);
}

// One byte short of the 8192-byte buffer: the next byte, a carriage return or the C3 that starts a
// two-byte character, fills the first read, and its partner opens the second.
const std::string x8191(8191, 'x');
const std::string y20000(20000, 'y');

// The 20,000-byte line needs at least three reads. In the last row its valid beginning must not
// appear, since the FF at its end spoils the whole line.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, ReaderOnAPipe,
    testing::Values(BufferCase{"CrLastInOneReadLfFirstInTheNext", x8191 + "\r\nz\n", x8191 + "\nz\n"},
                    BufferCase{"CharacterSplitBetweenReads", x8191 + "\xc3\xa9\n", x8191 + "\xc3\xa9\n"},
                    BufferCase{"LineLongerThanTheBuffer", y20000 + "\r\ntail", y20000 + "\ntail\n"},
                    BufferCase{"InvalidByteFarIntoALongLine", "ok\n" + y20000 + "\xff\nnext\n", "ok\n"}),
    test_support::RowName());

}  // namespace
