#include "platform/tree.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

namespace {

std::error_code errno_code() { return {errno, std::system_category()}; }

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

class UniqueDir {
public:
    explicit UniqueDir(DIR* dir) noexcept : dir_(dir) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    DIR* get() const noexcept { return dir_; }

private:
    DIR* dir_;
};

// Never through a link, and never waiting: a FIFO put where a file was opens at once instead of waiting for a
// writer that may never come.
int open_at(int dir, const char* name, int flags) {
    int fd;
    do fd = ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

EntryKind kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISREG(mode)) return EntryKind::file;
    if (S_ISLNK(mode)) return EntryKind::symbolic_link;
    if (S_ISFIFO(mode)) return EntryKind::fifo;
    if (S_ISSOCK(mode)) return EntryKind::socket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryKind::device;
    return EntryKind::other;
}

class PosixFile final : public TreeFile {
public:
    explicit PosixFile(int fd) noexcept : fd_(fd) {}

    std::size_t read_some(char* buffer, std::size_t size, std::error_code& ec) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            ec = errno_code();
            return 0;
        }
    }

private:
    int fd_;
};

// Walks the directory open on `fd` (owned from here on), whose entry is `self`; false when the walk is to stop.
bool walk_directory(int fd, const TreeEntry& self, const TreeVisitor& visit) {
    UniqueFd owned(fd);
    UniqueDir dir(::fdopendir(owned.get()));
    if (dir.get() == nullptr) {
        TreeEntry failed = self;
        failed.error = errno_code();
        return visit(failed, nullptr) != Visit::stop;
    }
    owned.release();  // the directory stream closes it now
    const int at = ::dirfd(dir.get());
    const std::string prefix = self.depth == 0 ? std::string() : self.relative + "/";
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(dir.get());
        if (found == nullptr) {
            if (errno == 0) return true;
            TreeEntry failed = self;
            failed.error = errno_code();
            return visit(failed, nullptr) != Visit::stop;
        }
        const char* name = found->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        TreeEntry entry;
        entry.relative = prefix + name;
        entry.depth = self.depth + 1;
        struct stat listed {};
        if (::fstatat(at, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone since it was listed
            entry.error = errno_code();
            if (visit(entry, nullptr) == Visit::stop) return false;
            continue;
        }
        entry.kind = kind_of(listed.st_mode);
        entry.permissions = listed.st_mode & 0777;
        if (entry.kind != EntryKind::directory && entry.kind != EntryKind::file) {
            // Named, never opened: opening a device or a socket is not ours to do.
            if (visit(entry, nullptr) == Visit::stop) return false;
            continue;
        }
        UniqueFd opened(open_at(at, name, entry.kind == EntryKind::directory ? O_RDONLY | O_DIRECTORY : O_RDONLY));
        struct stat now {};
        if (opened.get() < 0 || ::fstat(opened.get(), &now) != 0) {
            // A link or something else swapped in since it was listed (ELOOP, ENOTDIR), or no access.
            entry.error = errno_code();
            if (visit(entry, nullptr) == Visit::stop) return false;
            continue;
        }
        // What the descriptor is counts, not what the listing said.
        entry.kind = kind_of(now.st_mode);
        entry.permissions = now.st_mode & 0777;
        entry.size = static_cast<std::uintmax_t>(now.st_size);
        if (entry.kind == EntryKind::directory) {
            Visit next = visit(entry, nullptr);
            if (next == Visit::stop) return false;
            if (next == Visit::go_on && !walk_directory(opened.release(), entry, visit)) return false;
            continue;
        }
        PosixFile file(opened.get());
        if (visit(entry, entry.kind == EntryKind::file ? &file : nullptr) == Visit::stop) return false;
    }
}

}  // namespace

void walk_tree(const std::filesystem::path& root, const TreeVisitor& visit, std::error_code& ec) {
    ec.clear();
    int fd;
    do fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = errno_code();
        return;
    }
    TreeEntry self;
    self.relative = ".";
    self.depth = 0;
    self.kind = EntryKind::directory;
    walk_directory(fd, self, visit);
}

}  // namespace platform
