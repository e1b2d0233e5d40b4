#include "checks/delivery.h"

#include "checks/closing_run.h"
#include "tooling/expect.h"

namespace checks {

using namespace tooling;

void native_deliver() {
    IsolatedHome home = IsolatedHome::create();
    ToolRunner::for_home(home).add_args({"setup", "recvr"}).run().expect_started("setup recvr failed");
    CapturedRun deliver = ToolRunner::for_home(home)
                              .add_args({"deliver", "recvr", "senderid"})
                              .set_stdin("hello world\n")
                              .run()
                              .expect_started("deliver failed");
    expect_eq(deliver.exit_code(), 0, "deliver should exit 0");
    expect_contains(deliver.stderr_text(), "SENT:recvr", "deliver stderr should contain 'SENT:recvr', got: {}");
    closing_run(home, {"stop", "recvr"});
}

void native_deliver_no_target() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun deliver = ToolRunner::for_home(home)
                              .add_args({"deliver", "nosuchid", "fromid"})
                              .set_stdin("msg\n")
                              .run()
                              .expect_started("deliver_no_target failed");
    expect_eq(deliver.exit_code(), 1, "deliver to nonexistent should exit 1");
    expect_contains(deliver.stderr_text(), "NO_PERCH:nosuchid",
                    "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: {}");
}

void native_deliver_with_both_args_backward_compat() {
    IsolatedHome home = IsolatedHome::create();
    ToolRunner::for_home(home).add_args({"setup", "recvbc"}).run().expect_started("setup failed");
    CapturedRun deliver = ToolRunner::for_home(home)
                              .add_args({"deliver", "recvbc", "frombc"})
                              .set_stdin("compat test\n")
                              .run()
                              .expect_started("deliver with both args failed");
    expect_eq(deliver.exit_code(), 0, "deliver with both args should exit 0");
    expect_contains(deliver.stderr_text(), "SENT:recvbc", "deliver with both args should succeed, got: {}");
    closing_run(home, {"stop", "recvbc"});
}

void native_deliver_without_from_arg_resolution_error() {
    IsolatedHome home = IsolatedHome::create();
    ToolRunner::for_home(home).add_args({"setup", "targetid"}).run().expect_started("setup failed");
    CapturedRun deliver = ToolRunner::for_home(home)
                              .add_args({"deliver", "targetid"})
                              .without_session()
                              .set_stdin("test message\n")
                              .run()
                              .expect_started("deliver without from failed");
    expect_eq(deliver.exit_code(), 1, "deliver without from should exit 1 when resolution fails");
    const StreamText& err = deliver.stderr_text();
    expect_contains(err, "Could not determine your perch",
                    "deliver without from stderr should contain resolution error, got: {}");
    expect_contains(err, "mivo send", "error should contain command hint, got: {}");
    closing_run(home, {"stop", "targetid"});
}

void native_send_without_from_resolution_error() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun send = ToolRunner::for_home(home)
                           .add_args({"send", "sometarget"})
                           .without_session()
                           .set_stdin("send body\n")
                           .run()
                           .expect_started("send without from failed");
    expect_eq(send.exit_code(), 1, "send without from should exit 1 when resolution fails");
    expect_contains(send.stderr_text(), "Could not determine your perch",
                    "send without from should show resolution error, got: {}");
}

}  // namespace checks
