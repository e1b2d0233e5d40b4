#include "platform/this_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace platform {

bool stdout_supports_colour() {
    if (::isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || std::strcmp(term, "dumb") != 0;
}

namespace {
// Standard streams that were closed when the process started; their numbers are held on the null device.
bool closed_at_start[3] = {false, false, false};
}  // namespace

void prepare_process() {
    // A tool that exits without reading its input must not take the suite down with it: writes to a closed
    // pipe fail with EPIPE instead. Children get the default disposition back (see process_posix.cpp).
    std::signal(SIGPIPE, SIG_IGN);
    // A file past the size limit (`ulimit -f`) must be a write error the suite can report, not the end of the
    // process: the write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    // Large blocks (a flooded stream's chunks, its kept copy, a message quoting it) go straight back to the
    // system when freed. By default glibc raises its threshold for that after the first such block is freed,
    // and the chunks of a stream then stay resident beside its kept copy, doubling a flood's cost.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // A standard stream closed by whoever started us would hand its number to the next file we open: the log
    // file would become standard output. Hold each such number on the null device, and fail writes to it as
    // writes to a closed stream.
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held < 0) continue;
        if (held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
        closed_at_start[fd] = true;
    }
}

std::vector<std::string> command_line(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

namespace {
void write_fd(int fd, std::string_view text, std::error_code& ec) {
    ec.clear();
    if (closed_at_start[fd]) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return;
    }
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = {errno, std::system_category()};
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void write_stdout(std::string_view text, std::error_code& ec) { write_fd(STDOUT_FILENO, text, ec); }
void write_stderr(std::string_view text, std::error_code& ec) { write_fd(STDERR_FILENO, text, ec); }

unsigned available_parallelism() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

std::string executable_path(std::error_code& ec) {
    ec.clear();
    // Linux names the file itself here, whatever path or link the program was started through.
    std::string path(4096, '\0');
    for (;;) {
        ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
        if (length < 0) {
            ec = std::error_code(errno, std::system_category());
            return "";
        }
        if (static_cast<std::size_t>(length) < path.size()) {
            path.resize(static_cast<std::size_t>(length));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

void exit_now(int status) { std::_Exit(status); }

}  // namespace platform
