// One step of a daemon that swaps entries of a home under whoever walks it: the fake's swapping-daemon mode,
// and the snapshot tests that play that daemon on a thread of their own. POSIX only (FIFOs, symbolic links).
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fake_tool {

// What a swapped entry is at one moment. A file is always `swapped_file_bytes` with mode 600.
enum class SwapKind { file, fifo, link_outside, link_to_zero };
inline constexpr const char* swapped_file_bytes = "plain";

// Puts a fresh entry of `kind` at `target` in one step (made beside it, then renamed over it); a link outside
// leads to `outside`. False when the directory is gone: the daemon's home was removed, and it is done.
inline bool swap_in(const std::filesystem::path& target, SwapKind kind, const std::filesystem::path& outside) {
    const std::string temp = target.string() + ".next";
    ::unlink(temp.c_str());
    int made = 0;
    switch (kind) {
    case SwapKind::file: {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            made = -1;
            break;
        }
        ::fchmod(fd, 0600);  // whatever the umask
        const std::string bytes = swapped_file_bytes;
        made = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
        ::close(fd);
        break;
    }
    case SwapKind::fifo: made = ::mkfifo(temp.c_str(), 0600); break;
    case SwapKind::link_outside: made = ::symlink(outside.c_str(), temp.c_str()); break;
    case SwapKind::link_to_zero: made = ::symlink("/dev/zero", temp.c_str()); break;
    }
    if (made != 0) return errno != ENOENT;
    return ::rename(temp.c_str(), target.c_str()) == 0 || errno != ENOENT;
}

}  // namespace fake_tool
