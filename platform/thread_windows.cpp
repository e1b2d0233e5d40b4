#include "platform/thread.h"

#include "platform/common_windows.h"

namespace platform {

std::uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

void set_current_thread_name(const char* name) {
    // SetThreadDescription exists from Windows 10 1607 on and not in every Wine: looked up, not linked.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const SetDescription set_description = [] {
        HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
        FARPROC proc = kernel ? ::GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc));
    }();
    if (set_description == nullptr) return;
    std::wstring wide = win::to_wstring(windows_text::utf8_to_utf16_lossy(name));
    set_description(::GetCurrentThread(), wide.c_str());
}

void sleep_ms(unsigned ms) { ::Sleep(ms); }

}  // namespace platform
