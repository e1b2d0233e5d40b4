#include "platform/process_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::linux_only {

void become_subreaper() {
    static std::once_flag once;
    std::call_once(once, [] { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); });
}

namespace {

// Reads a small /proc file whole, without the allocations of a stream: the end of a run reads every process's
// stat many times over while a fork-happy leftover is being ended.
bool read_small(const char* path, char* buffer, std::size_t size, std::size_t& length) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n;
    do n = ::read(fd, buffer, size - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    length = static_cast<std::size_t>(n);
    buffer[length] = '\0';
    return true;
}

}  // namespace

std::vector<OwnChild> own_children() {
    std::vector<OwnChild> found;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    char path[64];
    char line[1024];
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        std::size_t length = 0;
        if (!read_small(path, line, sizeof line, length)) continue;
        // pid (comm) state ppid pgrp ...: comm may hold anything, so read from its last closing parenthesis.
        const char* close = std::strrchr(line, ')');
        if (close == nullptr || close + 4 >= line + length) continue;
        char state = close[2];
        long ppid = std::strtol(close + 4, &end, 10);
        if (ppid != self) continue;
        long group = std::strtol(end, nullptr, 10);
        found.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(group), state == 'Z'});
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
