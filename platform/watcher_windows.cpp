#include "platform/watcher.h"

#include "platform/common_windows.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

using win::UniqueHandle;

namespace {

// Names the watcher's end of the pipe in its environment: set by the suite for its watcher alone, never by hand
// (a value that is no pipe is ignored).
constexpr const wchar_t* pipe_variable = L"NATIVE_MIVO_WATCHER_PIPE";

// How long the watcher goes on trying to remove what is left. The tools' jobs end when the system closes their
// last handles with the process that held them, which takes well under a second; this bound is for a machine
// under load, not for a process that will not end.
constexpr auto removal_bound = std::chrono::seconds(30);
constexpr DWORD removal_pause_ms = 100;

// One message: its kind, then the path's length in UTF-16 units, then the path.
enum Message : char { made = '+', removed = '-', ended = '.' };
constexpr std::size_t header_size = 1 + sizeof(std::uint32_t);

struct Watch {
    std::mutex mutex;
    bool started = false;
    PipeEnd pipe;  // the writing end; closed once the watcher has gone or been told the run ended
};
// Never destroyed: a check's thread may still tell of a home while the process exits.
Watch& watch() {
    static Watch* state = new Watch;
    return *state;
}

void send(Message kind, const std::wstring& path) noexcept {
    std::lock_guard lock(watch().mutex);
    if (!watch().pipe) return;
    try {
        std::string bytes(header_size + path.size() * sizeof(wchar_t), '\0');
        bytes[0] = kind;
        std::uint32_t length = static_cast<std::uint32_t>(path.size());
        std::memcpy(&bytes[1], &length, sizeof length);
        std::memcpy(&bytes[header_size], path.data(), path.size() * sizeof(wchar_t));
        std::error_code ec;
        watch().pipe.write_all(bytes.data(), bytes.size(), ec);
        if (ec) watch().pipe.close();  // the watcher has gone: nobody is left to tell
    } catch (...) {
        // Out of memory: this directory goes untold; the run's own end still removes it.
    }
}

std::wstring system_directory() {
    wchar_t buffer[MAX_PATH];
    UINT length = ::GetSystemDirectoryW(buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : std::wstring();
}

// Starts the watcher with `read_end` as the one handle it inherits. False when it could not be started.
bool spawn_watcher(HANDLE read_end) {
    std::error_code ec;
    const std::wstring program = win::module_path(ec);
    if (ec) return false;
    HANDLE inherited = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), read_end, ::GetCurrentProcess(), &inherited, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return false;
    UniqueHandle copy(inherited);
    windows_text::WideEnvChange change{win::to_u16(pipe_variable),
                                       win::to_u16(std::to_wstring(reinterpret_cast<std::uintptr_t>(inherited)))};
    auto entries = windows_text::merge_environment(win::inherited_environment(), {change}, &win::compare_env_names);
    if (!entries) return false;
    std::wstring environment = win::to_wstring(windows_text::environment_block(*entries));
    std::wstring command_line = L"\"" + program + L"\"";

    std::vector<HANDLE> handles{inherited};
    win::AttributeList list;
    if (!list.set(handles, nullptr)) return false;

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // No standard streams at all: the suite's own would keep a reader of its output waiting for the watcher.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = list.get();
    // Not in the suite's console, so that a Ctrl-C there or its closing does not end the watcher before the
    // suite's end is known; in no directory anyone may want to remove.
    const std::wstring directory = system_directory();
    const DWORD flags = CREATE_UNICODE_ENVIRONMENT | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION info{};
    auto create = [&](DWORD extra) {
        return ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags | extra,
                                environment.data(), directory.empty() ? nullptr : directory.c_str(),
                                &startup.StartupInfo, &info) != FALSE;
    };
    // Out of a job the suite itself runs in, where that job allows it, so that a CI runner ending that job
    // still leaves the watcher to clean up; where it does not, the watcher runs in it like any child.
    if (!create(CREATE_BREAKAWAY_FROM_JOB) && !create(0)) return false;
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return true;
}

// The watcher's work: the directories it is told of, until the pipe ends; then, unless told the run ended,
// their removal.
void watch_over(PipeEnd pipe) {
    std::error_code temp_error;
    const std::filesystem::path temporary = system_temp_directory(temp_error);
    if (temp_error) return;
    std::set<std::wstring> directories;
    std::string pending;
    char buffer[65536];
    for (;;) {
        std::error_code ec;
        std::size_t got = pipe.read(buffer, sizeof buffer, ec);
        if (got == 0) break;  // the suite's process has ended (or the pipe failed, which is the same to us)
        pending.append(buffer, got);
        std::size_t at = 0;
        while (pending.size() - at >= header_size) {
            std::uint32_t length;
            std::memcpy(&length, &pending[at + 1], sizeof length);
            std::size_t size = header_size + std::size_t{length} * sizeof(wchar_t);
            if (pending.size() - at < size) break;
            const char kind = pending[at];
            if (kind == ended) return;
            std::wstring path(length, L'\0');
            std::memcpy(path.data(), &pending[at + header_size], std::size_t{length} * sizeof(wchar_t));
            // Only a home can be named: a directory right inside the temporary directory, which the watcher,
            // started with the suite's environment, finds where the suite did. Whatever else a pipe might carry
            // is never removed.
            if (kind == made && (temporary / std::filesystem::path(path).filename()).native() == path)
                directories.insert(std::move(path));
            else if (kind == removed) directories.erase(path);
            at += size;
        }
        pending.erase(0, at);
    }
    // A directory counts as gone once a pass after the one that removed it still finds nothing there: a tool
    // that was still being ended may have made it again in between.
    const auto give_up = std::chrono::steady_clock::now() + removal_bound;
    while (!directories.empty()) {
        for (auto it = directories.begin(); it != directories.end();) {
            std::filesystem::path directory(*it);
            std::error_code ec;
            if (!path_exists(directory, ec) && !ec) {
                it = directories.erase(it);
                continue;
            }
            remove_tree(directory, ec);
            ++it;
        }
        if (directories.empty() || std::chrono::steady_clock::now() >= give_up) break;
        ::Sleep(removal_pause_ms);
    }
}

}  // namespace

void serve_as_watcher_if_asked() {
    wchar_t value[32];
    DWORD length = ::GetEnvironmentVariableW(pipe_variable, value, 32);
    if (length == 0 || length >= 32) return;
    // Not passed on by a suite that goes on as one, nor by the watcher.
    ::SetEnvironmentVariableW(pipe_variable, nullptr);
    wchar_t* end = nullptr;
    std::uintptr_t number = std::wcstoull(value, &end, 10);
    HANDLE handle = reinterpret_cast<HANDLE>(number);
    if (end != value + length || handle == nullptr || ::GetFileType(handle) != FILE_TYPE_PIPE) return;
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    try {
        watch_over(PipeEnd(win::as_native(handle)));
    } catch (...) {
        // Out of memory: what is left stays.
    }
    // Never 0, whatever it removed: nobody waits for the watcher, and a program started by hand with this
    // variable set has run no check, which must not read as a run that passed.
    ::ExitProcess(101);
}

void start_watcher() noexcept {
    std::lock_guard lock(watch().mutex);
    if (watch().started) return;
    watch().started = true;
    try {
        std::error_code ec;
        Pipe pipe = win::make_pipe_with(false, ec);
        if (ec) return;
        if (spawn_watcher(win::as_handle(pipe.read.native()))) watch().pipe = std::move(pipe.write);
        // The suite keeps no reading end: once the watcher has gone, a write fails instead of filling the pipe.
    } catch (...) {
        // Out of memory: the run goes on without a watcher.
    }
}

void watch_directory(const std::filesystem::path& path) noexcept { send(made, path.native()); }

void forget_directory(const std::filesystem::path& path) noexcept { send(removed, path.native()); }

void stop_watching() noexcept {
    send(ended, std::wstring());
    std::lock_guard lock(watch().mutex);
    watch().pipe.close();
}

}  // namespace platform
