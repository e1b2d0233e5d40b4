#include "checks/deferred_wake.h"

#include "platform/thread.h"
#include "tooling/expect.h"
#include "tooling/poll_child.h"
#include "tooling/time_scale.h"

#include <chrono>

namespace checks {

using namespace tooling;

void deferred_send_does_not_wake_idle_poll() {
    IsolatedHome home = IsolatedHome::create();
    PollChild poll = PollChild::launch(home, {"poll", "parent", "--setup", "--once"}, "failed to spawn poll parent");
    LiveCapture captured = poll.capture_stdout();
    // The poll's only allowance to register its perch and begin waiting; no sign of readiness is looked for.
    platform::sleep_ms(static_cast<unsigned>(scaled(std::chrono::milliseconds(500)).count()));

    // Idle phase: the deferred message is queued, and the poll must neither end nor print it.
    CapturedRun deferred = ToolRunner::for_home(home)
                               .add_args({"send", "parent", "notifier", "--deferred"})
                               .set_stdin("DEFERRED_NOTICE\n")
                               .run()
                               .expect_started("mivo send --deferred failed");
    expect_eq(deferred.exit_code(), 0,
              fill("mivo send --deferred should exit 0; stderr: {}", quote_stream(deferred.stderr_text())));
    platform::sleep_ms(static_cast<unsigned>(scaled(std::chrono::milliseconds(1500)).count()));
    if (std::optional<platform::ExitStatus> early = poll.try_status()) {
        fail(fill("poll child exited early after deferred send (status: {}); stdout captured: {}",
                  platform::describe(*early), quote_stream(captured.snapshot())));
    }
    expect_not_contains(captured.snapshot(), "DEFERRED_NOTICE",
                        "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: {}");

    // Wake phase: the window opens when the normal send has ended and its exit code has held.
    CapturedRun normal = ToolRunner::for_home(home)
                             .add_args({"send", "parent", "notifier"})
                             .set_stdin("REAL_MESSAGE\n")
                             .run()
                             .expect_started("mivo send failed");
    expect_eq(normal.exit_code(), 0,
              fill("mivo send (normal) should exit 0; stderr: {}", quote_stream(normal.stderr_text())));
    const std::chrono::milliseconds window = scaled(std::chrono::seconds(2));
    auto deadline = std::chrono::steady_clock::now() + window;
    bool woken = false;
    if (std::optional<platform::ExitStatus> ended = poll.wait_until(deadline)) {
        expect_that(ended->success(), fill("poll should exit successfully; got: {}", platform::describe(*ended)));
        woken = true;
    }
    if (!woken) {
        poll.terminate();
        fail(fill("normal send did not wake poll within {}; captured stdout: {}", duration_text(window),
                  quote_stream(captured.snapshot())));
    }

    // Drain phase: the complete output of the ended poll holds both messages.
    captured.join_reader();
    StreamText out = captured.snapshot();
    expect_contains(out, "REAL_MESSAGE", "poll must deliver REAL_MESSAGE on normal send; got: {}");
    expect_contains(out, "DEFERRED_NOTICE", "on wake, poll should drain all messages incl. deferred; got: {}");
}

}  // namespace checks
