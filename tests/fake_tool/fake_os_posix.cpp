// The fake's platform-dependent behaviours on POSIX: fork keeps a grandchild in our process group unless it
// calls setsid, which is exactly the difference the orphan modes show.
#include "tests/fake_tool/fake_parts.h"
#include "tests/fake_tool/swap_posix.h"

#include "platform/process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace fake_tool {

void binary_streams() {}

void end_killed() { end_by_signal(SIGKILL); }

void end_by_signal(int signal) {
    ::kill(::getpid(), signal);
    // A signal that does not end us (ignored or caught) still ends the probe, with a status of its own.
    std::_Exit(111);
}

void leave_sleeper(const std::string& self, unsigned seconds) {
    platform::SpawnRequest request;
    request.program = self;
    request.arguments = {"child", "sleep:" + std::to_string(seconds * 1000)};
    request.stdin_mode = platform::Stdio::null;
    request.stdout_mode = platform::Stdio::inherit;
    request.stderr_mode = platform::Stdio::inherit;
    std::error_code ec;
    if (!platform::Child::spawn(request, ec)) {
        write_stream(stderr, "cannot start the grandchild: " + ec.message() + "\n");
        std::exit(70);
    }
}

void leave_grandchild(const std::string&, unsigned seconds, bool escape) {
    pid_t pid = ::fork();
    if (pid != 0) return;  // the parent goes on (a failed fork leaves no grandchild: the test then shows it)
    if (escape) ::setsid();
    for (unsigned i = 0; i < seconds; ++i) ::sleep(1);
    std::_Exit(0);
}

// Forks a process that leaves the tool's group and session, its streams on /dev/null: true in it, false in the
// tool, which goes on (a failed fork leaves no daemon: the test then shows it).
static bool in_new_daemon() {
    if (::fork() != 0) return false;
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    return true;
}

void leave_daemon(const std::filesystem::path& dir) {
    if (!in_new_daemon()) return;
    for (int i = 0; i < 6000; ++i) {
        std::error_code ignored;
        std::filesystem::create_directories(dir / std::to_string(i), ignored);
        ::usleep(10'000);
    }
    std::_Exit(0);
}

void leave_swapper(const std::filesystem::path& dir, const std::filesystem::path& outside) {
    if (!in_new_daemon()) return;
    constexpr SwapKind kinds[] = {SwapKind::file, SwapKind::fifo, SwapKind::link_outside, SwapKind::link_to_zero};
    for (unsigned round = 0; round < 60'000; ++round) {
        for (unsigned i = 0; i < 16; ++i) {
            if (!swap_in(dir / ("swapped-" + std::to_string(i)), kinds[(round + i) % 4], outside)) std::_Exit(0);
        }
        ::usleep(1000);
    }
    std::_Exit(0);
}

void leave_fork_hopper(const std::filesystem::path& count_file) {
    if (!in_new_daemon()) return;
    // Capped, so that a suite which fails to end it does not leave it for good.
    const auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (unsigned long hops = 0; std::chrono::steady_clock::now() < stop; ++hops) {
        std::error_code ignored;
        std::filesystem::create_directories(count_file.parent_path(), ignored);
        std::ofstream(count_file, std::ios::trunc) << hops << '\n';
        ::usleep(500);
        pid_t next = ::fork();
        if (next != 0) std::_Exit(0);  // the parent goes (a failed fork ends the daemon)
    }
    std::_Exit(0);
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::vector<int> extra_descriptors() {
    std::vector<int> open;
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) open.push_back(fd);
    }
    return open;
}

}  // namespace fake_tool
