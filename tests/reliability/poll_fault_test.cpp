// The live capture of a child that writes one huge line without a line feed and never ends, in this process,
// with the bound of 3 s set by the main. The poll checks against such a poll are in huge_line_checks_test.cpp.
#include "tests/poll/poll_test_support.h"
#include "tests/reliability/reliability_support.h"

#include "tests/support/waits.h"
#include "tooling/isolated_home.h"
#include "tooling/poll_child.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace reliability;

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
    std::string snapshot;
    test_support::wait_until("the whole line in the capture", [&] {
        snapshot = capture.snapshot().kept();
        return snapshot.size() >= line.size();
    });
    EXPECT_TRUE(snapshot == line) << "captured " << snapshot.size() << " bytes";
    EXPECT_EQ(leftover_processes(), std::vector<std::string>{});
}

}  // namespace
