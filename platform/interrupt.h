// Interruption of the whole run from outside: by the user (Ctrl-C, Ctrl-\ and SIGINT, SIGTERM, SIGHUP, SIGQUIT on
// POSIX; on Windows Ctrl-C, Ctrl-Break, the console closed, a logoff or shutdown, and `taskkill` without /F).
#pragma once

namespace platform {

// Calls `handler` once, on a thread of its own (never inside a signal handler), when the run is interrupted.
// The handler is expected to end the process.
void on_interrupt(void (*handler)());

}  // namespace platform
