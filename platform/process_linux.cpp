#include "platform/process_linux.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::linux_only {

void become_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

std::vector<pid_t> adopted_orphans(const std::set<pid_t>& known) {
    std::vector<pid_t> found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || known.count(static_cast<pid_t>(pid)) != 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold anything, so read from its last closing parenthesis.
        std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        char state = line[close + 2];
        long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
        if (ppid == self && state != 'Z') found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// A pidfd becomes readable when the process ends: a wait with a timeout, without polling.
ExitWatch::ExitWatch(pid_t pid) : pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ExitWatch::~ExitWatch() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

void ExitWatch::wait(int timeout_ms, std::error_code& ec) {
    ec.clear();
    if (pidfd_ < 0) {
        ::usleep(static_cast<useconds_t>(timeout_ms < 10 ? timeout_ms : 10) * 1000);  // no pidfd: short naps
        return;
    }
    pollfd fd{pidfd_, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) < 0 && errno != EINTR) ec = {errno, std::system_category()};
}

}  // namespace platform::linux_only
