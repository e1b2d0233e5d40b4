#include "test_child.h"

#include "platform/windows_text.h"

#include <windows.h>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

bool start_grandchild(const std::string& program, const std::vector<std::string>& arguments) {
    auto line = platform::windows_text::build_command_line(program, arguments);
    auto wide = line ? platform::windows_text::utf8_to_utf16(*line) : std::nullopt;
    if (!wide) return false;
    std::wstring command_line(wide->begin(), wide->end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

// wmain: the C runtime splits the command line itself, by the rules the parent's quoting targets.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        std::u16string wide(argv[i], argv[i] + std::char_traits<wchar_t>::length(argv[i]));
        args.push_back(platform::windows_text::utf16_to_utf8_lossy(wide));
    }
    return run_test_child(args);
}
