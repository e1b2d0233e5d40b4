#include "checks/poll_spool.h"

#include "platform/thread.h"
#include "tooling/expect.h"
#include "tooling/poll_child.h"
#include "tooling/time_scale.h"

namespace checks {

using namespace tooling;

void native_poll_and_deliver() {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"poll", "p2ptest", "--setup", "--once"}, "failed to spawn poll");
    // Nothing tells us the poll is ready: this pause is its only allowance to register the perch and wait.
    platform::sleep_ms(static_cast<unsigned>(scaled(std::chrono::milliseconds(500)).count()));
    CapturedRun deliver = ToolRunner::for_home(home)
                              .add_args({"deliver", "p2ptest", "sender"})
                              .set_stdin("hello via tcp\n")
                              .run()
                              .expect_started("deliver failed");
    expect_contains(deliver.stderr_text(), "SENT:p2ptest", "deliver should confirm SENT:p2ptest, got: {}");
    CapturedRun polled = std::move(poll).collect_output("failed to wait for poll");
    expect_contains(polled.stdout_text(), "hello via tcp", "poll should have received the message, got stdout: {}");
}

void native_spool_fallback() {
    IsolatedHome home = IsolatedHome::create();
    ToolRunner::for_home(home).add_args({"setup", "spooltest"}).run().expect_started("setup spooltest failed");
    CapturedRun deliver = ToolRunner::for_home(home)
                              .add_args({"deliver", "spooltest", "sender2"})
                              .set_stdin("spooled message\n")
                              .run()
                              .expect_started("deliver to spooltest failed");
    expect_eq(deliver.exit_code(), 0);
    PollChild poll = PollChild::launch(home, {"poll", "spooltest", "--once"}, "failed to spawn poll for spool test");
    CapturedRun polled = std::move(poll).collect_output("failed to wait for poll spool");
    const StreamText& out = polled.stdout_text();
    expect_that(contains(out, "spooled message") || contains(out, "__REPLY_TO__:sender2"),
                fill("poll should have received the spooled message, got stdout: {}", quote_stream(out)));
}

}  // namespace checks
