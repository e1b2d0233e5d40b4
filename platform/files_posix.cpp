#include "platform/files.h"

#include <cerrno>
#include <dirent.h>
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

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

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

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    if (::rename(from.c_str(), to.c_str()) != 0) ec = errno_code();
}

void set_permissions(const std::filesystem::path& path, unsigned permissions, std::error_code& ec) {
    ec.clear();
    if (::chmod(path.c_str(), static_cast<mode_t>(permissions & 0777)) != 0) ec = errno_code();
}

std::optional<PathKind> path_kind(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) ec = errno_code();
        return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) return PathKind::directory;
    if (S_ISREG(info.st_mode)) return PathKind::file;
    return PathKind::other;
}

std::vector<std::string> list_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::vector<std::string> names;
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = errno_code();
        return names;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ec = errno_code();
        ::close(fd);
        return names;
    }
    struct Closer {
        DIR* dir;
        ~Closer() { ::closedir(dir); }
    } closer{dir};
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ec = errno_code();
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

std::string read_file_start(const std::filesystem::path& path, std::size_t limit, std::error_code& ec) {
    ec.clear();
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = errno_code();
        return {};
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ec = errno_code();
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    std::string text(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        ssize_t n = ::read(fd, text.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = errno_code();
            return {};
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

}  // namespace platform
