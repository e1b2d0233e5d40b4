#include "platform/interrupt.h"

#include "platform/common_windows.h"

#include <atomic>
#include <thread>

namespace platform {

namespace {

std::atomic<void (*)()> g_handler{nullptr};
std::atomic<bool> g_fired{false};

// Runs the handler once, whichever event comes first, and never returns: the handler ends the process, and
// a second event (another Ctrl-C, the close that follows a logoff) must not run it again or let the system end
// the process before the first one is done.
[[noreturn]] void interrupted() {
    if (!g_fired.exchange(true)) {
        if (auto handler = g_handler.load()) handler();
    }
    ::Sleep(INFINITE);
    ::ExitProcess(1);  // not reached
}

// The system runs this on a thread it creates for the event, so the handler may lock, allocate and print.
// Logoff and shutdown come here where no window of the process takes them (a service, a CI runner's job);
// after a close, logoff or shutdown event the system allows about five seconds before it ends the process. The
// end of the run takes far less unless a tool will not end; if the system ends the process first, the tools
// still end with their jobs (process_windows.cpp), and the watcher removes the homes (watcher.h).
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: interrupted();
    default: return FALSE;
    }
}

// What asks a process without a console window to end: `taskkill` without /F posts WM_CLOSE to the top-level
// windows of the process, and a logoff or shutdown sends WM_QUERYENDSESSION / WM_ENDSESSION to them (and, once
// a process has windows, no longer the console events above). The window is never shown.
LRESULT CALLBACK on_window_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CLOSE: interrupted();
    case WM_QUERYENDSESSION: return TRUE;  // the session may end; the run ends with it, at WM_ENDSESSION
    case WM_ENDSESSION:
        if (wparam) interrupted();
        return 0;
    default: return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

void listen_for_window_messages() {
    const wchar_t* class_name = L"native_mivo.interruption";
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &on_window_message;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = class_name;
    if (!::RegisterClassW(&window_class)) return;
    // Top-level (not message-only): broadcasts and taskkill reach top-level windows alone.
    HWND window = ::CreateWindowExW(0, class_name, L"native_mivo", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                    window_class.hInstance, nullptr);
    if (window == nullptr) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

}  // namespace

void on_interrupt(void (*handler)()) {
    g_handler.store(handler);
    ::SetConsoleCtrlHandler(&on_console_event, TRUE);
    try {
        std::thread(&listen_for_window_messages).detach();
    } catch (const std::system_error&) {
        // No thread for it: the console events still end the run as an interruption.
    }
}

}  // namespace platform
