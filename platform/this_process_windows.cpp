#include "platform/this_process.h"

#include "platform/common_windows.h"

#include <shellapi.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <thread>

namespace platform {

using win::last_error;

bool stdout_supports_colour() {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void prepare_process() {
    // No error dialog, for the suite or for the children, which inherit the mode: a crashing tool must end
    // as a failed run, not wait for someone to click.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

std::vector<std::string> command_line(int argc, char** argv) {
    // The narrow argv is in the ANSI code page and loses what it cannot show; the wide line has it all.
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) result.push_back(win::narrow_lossy(words[i]));
    ::LocalFree(words);
    return result;
}

namespace {

void write_handle(DWORD which, std::string_view text, std::error_code& ec) {
    ec.clear();
    HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        ec = win::error_of(ERROR_INVALID_HANDLE);
        return;
    }
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) {
        // A console shows UTF-16 correctly whatever its code page.
        std::u16string wide = windows_text::utf8_to_utf16_lossy(text);
        const wchar_t* data = reinterpret_cast<const wchar_t*>(wide.data());
        std::size_t left = wide.size();
        while (left > 0) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
            if (chunk < left && data[chunk - 1] >= 0xD800 && data[chunk - 1] <= 0xDBFF) --chunk;  // keep pairs whole
            DWORD written = 0;
            if (!::WriteConsoleW(handle, data, chunk, &written, nullptr)) {
                ec = last_error();
                return;
            }
            data += written;
            left -= written;
        }
        return;
    }
    while (!text.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr)) {
            ec = last_error();
            return;
        }
        text.remove_prefix(written);
    }
}

}  // namespace

void write_stdout(std::string_view text, std::error_code& ec) { write_handle(STD_OUTPUT_HANDLE, text, ec); }
void write_stderr(std::string_view text, std::error_code& ec) { write_handle(STD_ERROR_HANDLE, text, ec); }

unsigned available_parallelism() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    return std::thread::hardware_concurrency();
}

std::string executable_path(std::error_code& ec) {
    std::wstring path = win::module_path(ec);
    return ec ? std::string() : win::narrow_lossy(path);
}

void exit_now(int status) {
    // Whatever the C runtime still buffers goes out first; then the process ends without running static
    // destructors or library teardown, which threads still blocked in reads might be using.
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
