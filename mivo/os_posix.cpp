#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mivo::os {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

void prepare_stdio() { std::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> result;
    for (int i = 1; i < argc; ++i) result.emplace_back(argv[i]);
    return result;
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> user_home() {
    auto home = get_env("HOME");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

Pid current_pid() {
    static const Pid pid = static_cast<Pid>(::getpid());
    return pid;
}

Pid parent_pid() { return static_cast<Pid>(::getppid()); }

Liveness process_liveness(Pid pid) {
    if (pid <= 0 || pid > static_cast<Pid>(INT32_MAX)) return Liveness::unknown;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return Liveness::alive;
    if (errno == ESRCH) return Liveness::gone;
    if (errno == EPERM) return Liveness::alive;  // someone else's process: it exists
    return Liveness::unknown;
}

void write_new_file(const std::filesystem::path& path, std::string_view data, std::error_code& ec) {
    ec.clear();
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = last_error();
        return;
    }
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            break;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = last_error();
}

void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    if (::rename(from.c_str(), to.c_str()) != 0) ec = last_error();
}

bool is_not_found(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace mivo::os
