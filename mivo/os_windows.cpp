#include "os.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

namespace mivo::os {

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::string narrow(const wchar_t* text, int length = -1) {
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length == -1 && !out.empty()) out.pop_back();  // the converted terminator
    return out;
}

}  // namespace

void prepare_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> arguments(int, char**) {
    // The narrow argv is in the ANSI code page; the wide command line has every id exactly as typed.
    std::vector<std::string> result;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return result;
    for (int i = 1; i < count; ++i) result.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return result;
}

std::optional<std::string> get_env(const char* name) {
    std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(got);
    return narrow(value.c_str(), static_cast<int>(value.size()));
}

std::optional<std::string> user_home() {
    for (const char* name : {"USERPROFILE", "HOME"}) {
        auto value = get_env(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

Pid parent_pid() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    Pid parent = 0;
    DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            parent = static_cast<Pid>(entry.th32ParentProcessID);
            break;
        }
    }
    ::CloseHandle(snapshot);
    return parent;
}

Liveness process_liveness(Pid pid) {
    if (pid <= 0 || pid > static_cast<Pid>(MAXDWORD)) return Liveness::unknown;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return Liveness::gone;  // no process has that id
        if (error == ERROR_ACCESS_DENIED) return Liveness::alive;     // it exists, it just is not ours
        return Liveness::unknown;
    }
    DWORD code = 0;
    Liveness result = Liveness::unknown;
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) result = Liveness::alive;
    else if (::GetExitCodeProcess(process, &code)) result = Liveness::gone;
    ::CloseHandle(process);
    return result;
}

void write_new_file(const std::filesystem::path& path, std::string_view data, std::error_code& ec) {
    ec.clear();
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        ec = error == ERROR_FILE_EXISTS ? std::make_error_code(std::errc::file_exists) : last_error();
        return;
    }
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(file, next, chunk, &written, nullptr)) {
            ec = last_error();
            break;
        }
        next += written;
        left -= written;
    }
    ::CloseHandle(file);
}

void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ec = last_error();
    }
}

bool is_not_found(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND;
    return ec == std::errc::no_such_file_or_directory;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace mivo::os
