#include "checks/session.h"

#include "tooling/expect.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

namespace checks {

using namespace tooling;

namespace {

// Perch records as the tool itself writes them: one JSON object on one line, members in this order.
constexpr std::string_view normal_perch_info =
    R"({"mivo_id":"testbird","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":"listener"})";
constexpr std::string_view worker_perch_info =
    R"({"mivo_id":"testbird-w1","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":"working"})";

}  // namespace

void native_session_resume_empty() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run =
        ToolRunner::for_home(home).add_arg("session-resume").run().expect_started("failed to run mivo session-resume");
    expect_eq(run.exit_code(), 0, "session-resume empty should exit 0");
}

void native_cleanup_session_empty() {
    IsolatedHome home = IsolatedHome::create();
    CapturedRun run = ToolRunner::for_home(home)
                          .add_arg("cleanup-session")
                          .run()
                          .expect_started("failed to run mivo cleanup-session");
    expect_eq(run.exit_code(), 0, "cleanup-session empty should exit 0");
}

void native_session_resume_skip_worker() {
    IsolatedHome home = IsolatedHome::create();
    const auto perches = home.path() / ".ulm" / "mivoery";
    make_directories(perches);
    make_directories(perches / "testbird" / "inbox");
    write_file(perches / "testbird" / "ready", "");
    write_file(perches / "testbird" / "info.json", normal_perch_info);
    make_directories(perches / "testbird-w1" / "inbox");
    write_file(perches / "testbird-w1" / "ready", "");
    write_file(perches / "testbird-w1" / "info.json", worker_perch_info);

    CapturedRun run = ToolRunner::for_home(home)
                          .add_arg("session-resume")
                          .set_stdin("")
                          .run()
                          .expect_started("failed to run mivo session-resume");
    // The exit code is not judged here: only what the tool names.
    const StreamText& out = run.stdout_text();
    expect_contains(out, "testbird", "session-resume should include normal perch 'testbird', got: {}");
    expect_not_contains(out, "testbird-w1", "session-resume should NOT include worker perch 'testbird-w1', got: {}");
}

}  // namespace checks
