#include "platform/interrupt.h"

#include "platform/common_windows.h"

#include <atomic>

namespace platform {

namespace {

std::atomic<void (*)()> g_handler{nullptr};
std::atomic<bool> g_fired{false};

// The system runs this on a thread it creates for the event, so the handler may lock, allocate and print.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT: break;
    default: return FALSE;  // logoff and shutdown reach services only
    }
    if (!g_fired.exchange(true)) {
        if (auto handler = g_handler.load()) handler();
    }
    // The handler ends the process. Returning would let the system end it first after a close event, and a
    // second Ctrl-C must not run the handler again.
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

void on_interrupt(void (*handler)()) {
    g_handler.store(handler);
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
}

}  // namespace platform
