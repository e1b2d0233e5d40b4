/*
 * Wraps POSIX calls behind the interface of os.h: standard streams, environment, process ids,
 * directories, and files held by descriptor in a File. Failures travel through the ec argument,
 * cleared on entry and filled from errno, so an empty result means something only once ec has been
 * looked at. Files come from create_new or open_checked, which refuse to open through a link in
 * the last path component, and then serve reads, writes, locks and syncs until close.
 * prepare_stdio has to run before other files are opened, because it settles descriptors 0 to 2
 * and turns broken-pipe signals into ordinary write errors.
 */
#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mivo::os {

namespace {

// Has to run right after the failing call, since any later library call may overwrite errno. The
// generic category lets callers compare the result with std::errc values.
std::error_code last_error() { return {errno, std::generic_category()}; }

Kind kind_from_mode(mode_t mode) {
    if (S_ISREG(mode)) return Kind::regular;
    if (S_ISDIR(mode)) return Kind::directory;
    if (S_ISLNK(mode)) return Kind::link;
    return Kind::other;
}

// Writes everything to `fd`, waiting when it is a non-blocking pipe somebody handed us.
void write_fd(int fd, std::string_view data, std::error_code& ec) {
    ec.clear();
    const char* next = data.data();
    std::size_t left = data.size();
    // A write may take just part of the data, so the loop moves on by what was accepted. On
    // failure ec does not tell how much had already gone out, and empty data makes no system call
    // at all.
    while (left > 0) {
        ssize_t written = ::write(fd, next, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd entry{fd, POLLOUT, 0};
                // The -1 timeout waits without limit for room. A poll broken off by a signal is no
                // failure: the write is simply tried again.
                if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
                    ec = last_error();
                    return;
                }
                continue;
            }
            ec = last_error();
            return;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Returns after the first successful read, which may give fewer bytes than asked; 0 with ec clear
// means end of input. Callers wanting a full buffer have to loop.
std::size_t read_fd(int fd, char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    for (;;) {
        ssize_t got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, -1) < 0 && errno != EINTR) {
                ec = last_error();
                return 0;
            }
            continue;
        }
        ec = last_error();
        return 0;
    }
}

}  // namespace

void prepare_stdio() {
    // With the signal ignored, writing to a pipe whose reader has gone fails with EPIPE, which
    // write_fd reports through ec instead of the process being killed.
    std::signal(SIGPIPE, SIG_IGN);
    // A standard stream we were started without keeps its number taken, by a placeholder that cannot be
    // written: otherwise the next file opened (a lock file, a message) would get it, and output meant for
    // standard output would land in that file.
    for (int fd = 0; fd <= 2; ++fd) {
        // Going upwards matters: open hands out the lowest free number. If only 1 is closed, 0 is
        // passed over and the placeholder lands on 1 and stays open.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int placeholder;
        do {
            placeholder = ::open("/dev/null", O_RDONLY);
        } while (placeholder < 0 && errno == EINTR);
        if (placeholder >= 0 && placeholder != fd) ::close(placeholder);
    }
}

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> result;
    for (int i = 1; i < argc; ++i) result.emplace_back(argv[i]);
    return result;
}

// A variable that is set but empty gives an empty string, distinct from nullopt for one that is
// not set. The value is copied because a later change to the environment may invalidate getenv's
// pointer.
std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// An empty HOME counts as unset, so no caller builds paths from an empty prefix.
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

// SIGKILL cannot be caught, so no destructor, exit handler or stream flush runs. The fallback
// status 137 is 128 + 9, what a shell shows for a process killed that way.
void end_abruptly() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

Liveness process_liveness(Pid pid) {
    // Zero and negative ids address process groups in kill, and a larger value would be cut down
    // to some other process's id, so neither reaches the call.
    if (pid <= 0 || pid > static_cast<Pid>(INT32_MAX)) return Liveness::unknown;
    // Signal 0 delivers nothing and just checks that the target exists. A process that has exited
    // but was not yet reaped still counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return Liveness::alive;
    if (errno == ESRCH) return Liveness::gone;
    if (errno == EPERM) return Liveness::alive;  // someone else's process: it exists
    return Liveness::unknown;
}

Kind kind_of(const std::filesystem::path& path) {
    struct stat info;
    // lstat describes a link itself, not its target. ENOTDIR means a parent component is not a
    // directory, so nothing can exist there; other failures give other, to keep "could not look"
    // apart from "absent".
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR ? Kind::missing : Kind::other;
    return kind_from_mode(info.st_mode);
}

namespace {

// A directory opened for listing or syncing, never through a link; -1 with errno set on failure.
int open_directory(const std::filesystem::path& dir) {
    int fd;
    do {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::vector<Entry> list_directory(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<Entry> entries;
    int fd = open_directory(dir);
    if (fd < 0) {
        ec = last_error();
        return entries;
    }
    // On success the stream owns fd, and closedir closes both; on failure fd is still ours to
    // close, after errno has been saved.
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        ec = last_error();
        ::close(fd);
        return entries;
    }
    for (;;) {
        // readdir returns null both at the end and on an error, and leaves errno alone at the end,
        // so it is zeroed first to tell the two apart. After an error the entries read so far are
        // still returned, with ec set.
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) ec = last_error();
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        Kind kind = Kind::other;
        switch (entry->d_type) {
        case DT_REG: kind = Kind::regular; break;
        case DT_DIR: kind = Kind::directory; break;
        case DT_LNK: kind = Kind::link; break;
        // Some file systems do not fill in the type, so it is looked up relative to the open
        // directory. An entry that cannot be examined, such as one just deleted, is left out of
        // the list.
        case DT_UNKNOWN: {
            struct stat info;
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_from_mode(info.st_mode);
            else kind = Kind::missing;
            break;
        }
        default: break;
        }
        if (kind != Kind::missing) entries.push_back({std::string(name), kind});
    }
    ::closedir(stream);
    return entries;
}

void make_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (::mkdir(path.c_str(), 0700) == 0) return;
    // Losing a race to create the directory is fine if a real directory is there now. A link to
    // one is refused, because kind_of does not follow it.
    if (errno == EEXIST && kind_of(path) == Kind::directory) return;
    ec = last_error();
}

void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    if (::rename(from.c_str(), to.c_str()) != 0) ec = last_error();
}

void remove_file(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (::unlink(path.c_str()) == 0) return;
    // unlink refuses a directory with EISDIR on Linux and EPERM under POSIX. rmdir then takes an
    // empty one, which is why remove_tree clears the contents first.
    if (errno == EISDIR || errno == EPERM) {
        if (::rmdir(path.c_str()) == 0) return;
    }
    ec = last_error();
}

File File::create_new(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    int fd;
    do {
        // O_EXCL makes the existence check and the creation one step: of two processes using the
        // same name one succeeds, and the other gets an error that is_exists recognises.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    return File(fd);
}

File File::open_checked(const std::filesystem::path& path, Open how, std::error_code& ec) {
    ec.clear();
    int flags = how == Open::read ? O_RDONLY : how == Open::lock ? O_RDWR | O_CREAT : O_RDWR;
    int fd;
    do {
        // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOCTTY keeps a
        // terminal from becoming the controlling one. Both matter because the kind is checked
        // after opening.
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = errno == ELOOP ? not_a_regular_file() : last_error();
        return File();
    }
    // From here the File owns the descriptor, so every early return below closes it. The check
    // uses fstat on what was opened, so swapping the path meanwhile cannot change the answer.
    File file(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ec = last_error();
        return File();
    }
    if (!S_ISREG(info.st_mode)) {
        ec = not_a_regular_file();
        return File();
    }
    return file;
}

// busy with ec clear means another holder; busy with ec set means the attempt itself failed. The
// lock belongs to this open of the file, so a second open in the same process competes with it,
// and closing releases it.
File::Lock File::try_lock_for_liveness(bool exclusive, std::error_code& ec) {
    ec.clear();
    int result;
    do {
        result = ::flock(static_cast<int>(handle_), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return Lock::taken;
    // Some network and FUSE file systems have no locks.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return Lock::unsupported;
    if (errno != EWOULDBLOCK) ec = last_error();
    return Lock::busy;
}

std::uint64_t File::size(std::error_code& ec) {
    ec.clear();
    struct stat info;
    if (::fstat(static_cast<int>(handle_), &info) != 0) {
        ec = last_error();
        return 0;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// pread leaves the position used by read() alone. A short count with ec clear means the file
// ended: asking for 10 bytes at offset 5 of a 12-byte file gets 7, then 0, and returns 7.
std::size_t File::read_at(char* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec) {
    ec.clear();
    std::size_t have = 0;
    while (have < size) {
        ssize_t got = ::pread(static_cast<int>(handle_), buffer + have, size - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ec = last_error();
            return have;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

bool File::still_named(std::error_code& ec) {
    ec.clear();
    struct stat info;
    if (::fstat(static_cast<int>(handle_), &info) != 0) {
        ec = last_error();
        return false;
    }
    // The link count drops to 0 once the last name is deleted, though the open descriptor still
    // works. A rename keeps the count, so this does not prove the file still has the name it was
    // opened by.
    return info.st_nlink > 0;
}

void File::sync(std::error_code& ec) {
    ec.clear();
    int result;
    do {
        result = ::fsync(static_cast<int>(handle_));
    } while (result != 0 && errno == EINTR);
    if (result != 0) ec = last_error();
}

void sync_directory(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    int fd = open_directory(dir);
    if (fd < 0) {
        ec = last_error();
        return;
    }
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // Some file systems cannot sync a directory (EINVAL): their renames are as durable as they get.
    if (result != 0 && errno != EINVAL) ec = last_error();
    ::close(fd);
}

// An empty string means no problem was found. Only write access counts: mode 0755 passes, while
// 0770 is reported with the text "0770".
std::string privacy_problem(const std::filesystem::path& dir) {
    struct stat info;
    if (::lstat(dir.c_str(), &info) != 0) return {};  // absent: made owner-only when it is created
    if (info.st_uid != ::geteuid())
        return "it is owned by another user (uid " + std::to_string(info.st_uid) + ", not " +
               std::to_string(::geteuid()) + ")";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("it is writable by group or others (mode ") + mode + ")";
    }
    return {};
}

std::size_t File::read(char* buffer, std::size_t size, std::error_code& ec) {
    return read_fd(static_cast<int>(handle_), buffer, size, ec);
}

void File::write_all(std::string_view data, std::error_code& ec) {
    // As on a disk with no free blocks: every write into a file is refused, whatever it would have held.
    if (fails_for_test("no-space")) {
        // Happens only when NATIVE_MIVO_FAIL_AT lists no-space among its comma-separated points.
        // The code is one that is_no_space accepts, and write_stdout does not pass through here.
        ec = std::make_error_code(std::errc::no_space_on_device);
        return;
    }
    write_fd(static_cast<int>(handle_), data, ec);
}

void File::close(std::error_code& ec) {
    ec.clear();
    if (handle_ == invalid) return;
    // On Linux the descriptor is gone even when close reports EINTR, so it is never retried.
    if (::close(static_cast<int>(handle_)) != 0 && errno != EINTR) ec = last_error();
    handle_ = invalid;
}

void write_stdout(std::string_view data, std::error_code& ec) { write_fd(STDOUT_FILENO, data, ec); }

std::size_t read_stdin(char* buffer, std::size_t size, std::error_code& ec) {
    std::size_t got = read_fd(STDIN_FILENO, buffer, size, ec);
    if (ec == std::errc::bad_file_descriptor) ec.clear();  // started with no standard input at all: empty
    return got;
}

void random_bytes(unsigned char* bytes, std::size_t size, std::error_code& ec) {
    ec.clear();
    std::size_t have = 0;
    while (have < size) {
        // May deliver fewer bytes than asked, hence the loop. On failure the buffer can be partly
        // filled, so callers have to drop it, as random_token does.
        ssize_t got = ::getrandom(bytes + have, size - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return;
        }
        have += static_cast<std::size_t>(got);
    }
}

bool is_not_found(const std::error_code& ec) {
    // ENOTDIR counts too, matching kind_of: below something that is not a directory nothing can
    // exist.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool is_exists(const std::error_code& ec) { return ec == std::errc::file_exists; }

bool is_no_space(const std::error_code& ec) {
    // A used-up disk quota has no std::errc name, so its raw number is compared, and only within
    // the generic category, as the same number means something else in another.
    return ec == std::errc::no_space_on_device || (ec.category() == std::generic_category() && ec.value() == EDQUOT);
}

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(text); }

std::string path_to_utf8(const std::filesystem::path& path) { return path.string(); }

}  // namespace mivo::os
