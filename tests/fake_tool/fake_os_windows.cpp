// The fake's platform-dependent behaviours on Windows. A grandchild there is a plain child, in the fake's job
// as a tool's own would be; what has no Windows counterpart (a signal by number, a fork that stays in our
// group, descriptors by number) says so and ends the fake with 100, as an unknown mode does.
#include "tests/fake_tool/fake_parts.h"

#include "platform/windows_text.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>
#include <fcntl.h>
#include <io.h>

namespace fake_tool {

namespace {

[[noreturn]] void unavailable(const std::string& what) {
    write_stream(stderr, "fake_mivo: " + what + " is not available on Windows\n");
    std::_Exit(100);
}

}  // namespace

void binary_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void end_killed() {
    ::TerminateProcess(::GetCurrentProcess(), 1);
    std::_Exit(1);
}

void end_by_signal(int) { unavailable("a signal"); }

void leave_sleeper(const std::string& self, unsigned seconds) {
    auto line = platform::windows_text::build_command_line(self, {"child", "sleep:" + std::to_string(seconds * 1000)});
    auto wide = line ? platform::windows_text::utf8_to_utf16(*line) : std::nullopt;
    if (!wide) {
        write_stream(stderr, "cannot start the grandchild: its command line\n");
        std::exit(70);
    }
    std::wstring command_line(wide->begin(), wide->end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        write_stream(stderr, "cannot start the grandchild: error " + std::to_string(::GetLastError()) + "\n");
        std::exit(70);
    }
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
}

void leave_grandchild(const std::string& self, unsigned seconds, bool) { leave_sleeper(self, seconds); }

void leave_daemon(const std::filesystem::path&) { unavailable("a daemon"); }

void leave_swapper(const std::filesystem::path&, const std::filesystem::path&) { unavailable("a daemon"); }

void leave_fork_hopper(const std::filesystem::path&) { unavailable("a fork"); }

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = _environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::vector<int> extra_descriptors() { unavailable("listing descriptors"); }

}  // namespace fake_tool
