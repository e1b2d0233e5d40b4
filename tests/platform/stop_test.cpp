// Ending every child for an interrupted run: what runs is ended, whatever it started with it, and nothing may
// start afterwards. A check thread that was just about to start its next run would otherwise start a tool that
// outlives the suite.
#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/support/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

platform::SpawnRequest child_request(std::vector<std::string> arguments) {
    platform::SpawnRequest request;
    request.program = PLATFORM_TEST_CHILD;
    request.arguments = std::move(arguments);
    request.stdin_mode = platform::Stdio::null;
    return request;
}

// A daemon that a tool left running after it ended: it lives on once the tool's Child is gone, as on POSIX.
struct Daemon {
    platform::PipeEnd out, err;
};
void start_daemon(Daemon& daemon) {
    std::error_code ec;
    auto child = platform::Child::spawn(child_request({"daemon", "300000"}), ec);
    ASSERT_TRUE(child) << ec.message();
    daemon.out = child->take_stdout();
    daemon.err = child->take_stderr();
    ASSERT_TRUE(child->wait(Clock::now() + 30s, ec)) << "the child did not end";
    ASSERT_THAT(test_support::read_until(daemon.out, "started\n"), HasSubstr("started\n"))
        << "the daemon's output ended before it started";
}

TEST(KillAllChildren, EndsEveryTreeAndRefusesEveryLaterStart) {
    std::error_code ec;
    Daemon daemon;
    ASSERT_NO_FATAL_FAILURE(start_daemon(daemon));
    // Still there, its Child gone: its pipe has not ended.
    platform::Drained early = platform::drain_both(daemon.out, daemon.err, Clock::now() + 500ms, ec);
    EXPECT_TRUE(early.timed_out) << "the daemon ended with its parent's Child";

    auto child = platform::Child::spawn(child_request({"grandchild", "300000"}), ec);
    ASSERT_TRUE(child) << ec.message();
    platform::PipeEnd out = child->take_stdout(), err = child->take_stderr();
    ASSERT_THAT(test_support::read_until(out, "started\n"), HasSubstr("started\n"))
        << "the child ended before its grandchild started";

    platform::kill_all_children();
    auto status = child->wait(Clock::now() + 30s, ec);
    EXPECT_TRUE(status) << "the child still runs";
    // The grandchild holds the same output pipes: they end only when it has ended too.
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 30s, ec);
    EXPECT_FALSE(drained.timed_out) << "the grandchild outlived the end of every child";
    drained = platform::drain_both(daemon.out, daemon.err, Clock::now() + 30s, ec);
    EXPECT_FALSE(drained.timed_out) << "what an ended child left running outlived the end of every child";

    for (int attempt = 0; attempt < 3; ++attempt) {
        auto late = platform::Child::spawn(child_request({"exit", "0"}), ec);
        EXPECT_FALSE(late) << "a child started after every child was ended";
        if (late) late->kill_tree(ec);
        EXPECT_EQ(ec, std::errc::operation_canceled) << ec.message();
        EXPECT_FALSE(ec.message().empty());
    }
}

}  // namespace
