// Interruption of the whole run by the user (Ctrl-C, Ctrl-\ and SIGINT, SIGTERM, SIGHUP, SIGQUIT on POSIX;
// Ctrl-C / Ctrl-Break on Windows).
#pragma once

namespace platform {

// Calls `handler` once, on a thread of its own (never inside a signal handler), when the run is interrupted.
// The handler is expected to end the process.
void on_interrupt(void (*handler)());

}  // namespace platform
