#include "checks/perch_lifecycle.h"

#include "tooling/expect.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

#include <filesystem>

namespace checks {

using namespace tooling;

void native_setup() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = ToolRunner::for_home(home)
                          .add_args({"setup", "testid"})
                          .run()
                          .expect_started("failed to run mivo setup testid");
    expect_eq(run.exit_code(), 0, "setup should exit 0");
    expect_contains(run.stderr_text(), "READY:testid", "setup stderr should contain 'READY:testid', got: {}");
    expect_true(path_exists(home.path() / ".ulm/mivoery/testid/ready"),
                R"(home.path().join(".ulm/mivoery/testid/ready").exists())");
}

void native_stop_all() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run =
        ToolRunner::for_home(home).add_args({"stop", "--all"}).run().expect_started("failed to run mivo stop --all");
    expect_eq(run.exit_code(), 0, "stop --all should exit 0");
    expect_contains(run.stderr_text(), "STOPPED:all", "stop_all stderr should contain 'STOPPED:all', got: {}");
}

void native_stop_nonexistent() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = ToolRunner::for_home(home)
                          .add_args({"stop", "nosuchid"})
                          .run()
                          .expect_started("failed to run mivo stop nosuchid");
    // Stopping a perch that never existed may exit with any code; only the marker counts.
    expect_contains(run.stderr_text(), "STOPPED:nosuchid",
                    "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: {}");
}

void native_list_empty() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = ToolRunner::for_home(home).add_arg("list").run().expect_started("failed to run mivo list");
    expect_eq(run.exit_code(), 0, "list empty should exit 0");
    expect_that(run.stdout_bytes().empty(), "list empty stdout should be empty");
    expect_contains(run.stderr_text(), "No online listeners. Pass --all to include offline.",
                    "list_empty stderr should contain the LIST-05 hint, got: {}");
}

}  // namespace checks
