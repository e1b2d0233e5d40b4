#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code errno_code() { return {errno, std::system_category()}; }

bool not_there(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// Removes one entry with what it holds, never following a link; returns the first error, having gone on past
// it (std::filesystem::remove_all stops at the first, leaving the rest).
std::error_code remove_entry(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (ec) return not_there(ec) ? std::error_code() : ec;
    std::error_code first;
    const bool directory = status.type() == std::filesystem::file_type::directory;
    if (directory) {
        std::filesystem::directory_iterator it(path, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code error = remove_entry(it->path());
            if (!first) first = error;
        }
        if (ec && !first && !not_there(ec)) first = ec;
    }
    if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT && !first)
        first = errno_code();
    return first;
}

}  // namespace

void make_directories(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::filesystem::create_directories(path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec) {
    ec.clear();
    int fd;
    do fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = errno_code();
        return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = errno_code();
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A full disk may show only when the data leaves for it.
    if (::close(fd) != 0 && !ec && errno != EINTR) ec = errno_code();
}

bool path_exists(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    return std::filesystem::exists(path, ec);  // "not there" is an answer, not an error
}

std::error_code why_not_runnable(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno_code();
    // What execve says of anything but a regular file, a directory included.
    if (!S_ISREG(info.st_mode)) return {EACCES, std::system_category()};
    if (::access(path.c_str(), X_OK) != 0) return errno_code();
    return {};
}

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    ec = remove_entry(path);
}

std::FILE* open_for_writing(const std::string& path, std::error_code& ec) {
    ec.clear();
    // "e": close-on-exec, so that no tool started while the log is open inherits it.
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) ec = errno_code();
    return file;
}

}  // namespace platform
