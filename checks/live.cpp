#include "checks/live.h"

#include "checks/closing_run.h"
#include "tooling/expect.h"

namespace checks {

using namespace tooling;

namespace {
// Every command under test here runs without the caller's session id.
ToolRunner without_session(const IsolatedHome& home, std::initializer_list<std::string_view> args) {
    ToolRunner runner = ToolRunner::for_home(home);
    runner.add_args(args).without_session();
    return runner;
}
}  // namespace

void native_live_commune_with_explicit_id() {
    IsolatedHome home = IsolatedHome::create();
    ToolRunner::for_home(home).add_args({"setup", "communer"}).run().expect_started("setup failed");
    CapturedRun commune = without_session(home, {"live", "commune", "communer"})
                              .set_stdin("my commune message")
                              .run()
                              .expect_started("commune with explicit id failed");
    expect_not_contains(commune.stderr_text(),
                        "Usage:", "commune with explicit id should not produce usage error, got: {}");
    closing_run(home, {"stop", "communer"});
}

void native_live_commune_without_self_id_resolution_error() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun commune = without_session(home, {"live", "commune", "hello"})
                              .set_stdin("world")
                              .run()
                              .expect_started("commune without self_id failed");
    const StreamText& err = commune.stderr_text();
    constexpr std::string_view message = "commune without self_id should not produce cmdline usage error, got: {}";
    expect_not_contains(err, "Usage:", message);
    expect_not_contains(err, "usage:", message);
}

void native_live_psyche_download_without_self_id_resolution_error() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = without_session(home, {"live", "psyche-download"})
                          .run()
                          .expect_started("psyche-download without self_id failed");
    expect_eq(run.exit_code(), 1, "psyche-download without self_id should exit 1 when resolution fails");
    const StreamText& err = run.stderr_text();
    expect_contains(err, "Could not determine your perch",
                    "psyche-download without self_id should show resolution error, got: {}");
    expect_not_contains(err, "Usage:", "psyche-download should not show cmdline usage error, got: {}");
}

void native_live_signoff_with_true_as_first_arg() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = without_session(home, {"live", "signoff", "true"}).run().expect_started("signoff true failed");
    expect_eq(run.exit_code(), 1, "signoff true should exit 1 when resolution fails");
    const StreamText& err = run.stderr_text();
    expect_contains(err, "Could not determine your perch",
                    "signoff true should attempt resolution and show error, got: {}");
    expect_not_contains(err, "Usage:", "signoff true should not show cmdline usage error, got: {}");
}

void native_reboot_without_id_resolution_error() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = without_session(home, {"reboot"}).run().expect_started("reboot without id failed");
    expect_eq(run.exit_code(), 1, "reboot without id should exit 1 when resolution fails");
    expect_contains(run.stderr_text(), "Could not determine your perch",
                    "reboot without id should show resolution error, got: {}");
}

}  // namespace checks
