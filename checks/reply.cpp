#include "checks/reply.h"

#include "checks/closing_run.h"
#include "tooling/expect.h"

namespace checks {

using namespace tooling;

void native_reply() {
    IsolatedHome home = IsolatedHome::create();
    // Preparing runs: only their start counts, and they have no start message of their own.
    ToolRunner::for_home(home).add_args({"setup", "replier"}).run().expect_preparing_run_started();
    ToolRunner::for_home(home).add_args({"setup", "target"}).run().expect_preparing_run_started();
    ToolRunner::for_home(home)
        .add_args({"deliver", "replier", "target"})
        .set_stdin("original message\n")
        .run()
        .expect_preparing_run_started();
    CapturedRun reply = ToolRunner::for_home(home)
                            .add_args({"reply", "target", "replier"})
                            .set_stdin("reply body\n")
                            .run()
                            .expect_started("reply failed");
    // Either outcome is a valid answer; the exit code is not part of it.
    const StreamText& err = reply.stderr_text();
    expect_that(contains(err, "REPLIED:") || contains(err, "NO_MESSAGES:"),
                fill("reply stderr should contain REPLIED or NO_MESSAGES, got: {}", quote_stream(err)));
    closing_run(home, {"stop", "replier"});
    closing_run(home, {"stop", "target"});
}

void native_reply_without_my_id_resolution_error() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun reply = ToolRunner::for_home(home)
                            .add_args({"reply", "sometarget"})
                            .without_session()
                            .set_stdin("reply body\n")
                            .run()
                            .expect_started("reply without my_id failed");
    expect_eq(reply.exit_code(), 1, "reply without my_id should exit 1 when resolution fails");
    expect_contains(reply.stderr_text(), "Could not determine your perch",
                    "reply without my_id should show resolution error, got: {}");
}

}  // namespace checks
