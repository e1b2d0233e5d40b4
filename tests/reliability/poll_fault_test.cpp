// The poll child and the poll checks against a poll that writes one huge line without a line feed (32 MiB),
// in this process, with the bound of 3 s set by the main.
#include "tests/poll/poll_test_support.h"
#include "tests/reliability/reliability_support.h"

#include "checks/deferred_wake.h"
#include "checks/poll_spool.h"
#include "tooling/isolated_home.h"
#include "tooling/poll_child.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace reliability;

struct PollCase {
    const char* name;
    void (*check)();
    const char* mode;  // FAKE_POLL_MODE
    std::optional<std::string> failure;
};

void PrintTo(const PollCase& row, std::ostream* os) { *os << row.name; }

class HugeLine : public testing::TestWithParam<PollCase> {};

TEST_P(HugeLine, GivesTheVerdictAndLeavesNoHome) {
    poll_test::set_fake_mode(GetParam().mode);
    EXPECT_EQ(failure_of(GetParam().check), GetParam().failure);
    EXPECT_EQ(homes_in(private_temp_dir()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Checks, HugeLine,
    testing::Values(
        // The unfinished line is in no snapshot while the poll idles; the message that wakes it ends the line,
        // which is then captured whole.
        PollCase{"LiveCaptureWokenPasses", checks::deferred_send_does_not_wake_idle_poll, "poll_huge_line",
                 std::nullopt},
        // Never woken: the snapshot in the message is still empty, and the poll is ended.
        PollCase{"LiveCaptureNeverWoken", checks::deferred_send_does_not_wake_idle_poll, "poll_huge_line_never_wakes",
                 "normal send did not wake poll within 2 s; captured stdout: "},
        PollCase{"CollectedWhole", checks::native_poll_and_deliver, "poll_huge_line", std::nullopt}),
    [](const testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

TEST(HugeLineChild, JoinReaderIsBoundedAndTheLineEndsWithTheStream) {
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
    const std::string written = (home.path() / "written").string();
    const std::string touch = "touch:" + written;
    tooling::PollChild child = tooling::PollChild::launch(home, {"child", "outbulk:8", touch, "hang"}, "start");
    tooling::LiveCapture capture = child.capture_stdout();
    // Once the child has written the whole line (the reader has taken all but what the pipe holds), it is
    // still in no snapshot: it has no line feed yet.
    poll_test::await_file(written);
    EXPECT_EQ(capture.snapshot(), "");
    // The child never ends: past the bound its tree is ended, and the end of its output ends the line. Whether
    // the reader is joined within its grace depends on the machine's speed; the line arrives either way.
    capture.join_reader();
    const std::string line = std::string(8 << 20, 'o') + "\n";
    std::string snapshot = capture.snapshot();
    while (snapshot.size() < line.size()) {
        platform::sleep_ms(50);
        snapshot = capture.snapshot();
    }
    EXPECT_TRUE(snapshot == line) << "captured " << snapshot.size() << " bytes";
    EXPECT_EQ(leftover_processes(), std::vector<std::string>{});
}

}  // namespace
