// Paths the way the file tests spell them, and a directory held so that it cannot be removed. The platform
// headers come with it, for the tests that reach past the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace test_support {

// A path from UTF-8 text, whatever the platform's own encoding.
inline std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Holds `dir` (which holds a file named "file") so that a removal of its tree fails there, as a tool still
// running would: on Windows that file is open without sharing deletion, elsewhere `dir` is read-only, and for
// root (who may remove anything read-only) the file is made immutable where the file system allows it. Let
// go by `let_go` or at the end of the scope. Check `possible()` first.
class HeldDirectory {
public:
    static bool possible() {
#ifdef _WIN32
        return true;
#else
        if (::geteuid() != 0) return true;
        // Root: only where the temporary directory's file system takes the immutable flag.
        static const bool immutable = [] {
            std::error_code ec;
            std::filesystem::path probe = std::filesystem::temp_directory_path(ec) / ".native_mivo_held_probe";
            if (ec) return false;
            {
                std::FILE* file = std::fopen(probe.c_str(), "w");
                if (file != nullptr) std::fclose(file);
            }
            bool set = set_immutable(probe, true);
            if (set) set_immutable(probe, false);
            std::filesystem::remove(probe, ec);
            return set;
        }();
        return immutable;
#endif
    }

    explicit HeldDirectory(const std::filesystem::path& dir) : dir_(dir) {
#ifdef _WIN32
        std::wstring name = L"\\\\?\\" + (dir / "file").native();
        file_ = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        held_ = file_ != INVALID_HANDLE_VALUE;
#else
        held_ = ::geteuid() == 0 ? set_immutable(dir / "file", true) : ::chmod(dir.c_str(), 0555) == 0;
#endif
        EXPECT_TRUE(held_) << "cannot hold " << dir;
    }
    ~HeldDirectory() { let_go(); }
    HeldDirectory(const HeldDirectory&) = delete;
    HeldDirectory& operator=(const HeldDirectory&) = delete;

    bool held() const { return held_; }

    void let_go() {
        if (!held_) return;
        held_ = false;
#ifdef _WIN32
        ::CloseHandle(file_);
#else
        if (::geteuid() == 0) set_immutable(dir_ / "file", false);
        else ::chmod(dir_.c_str(), 0755);
#endif
    }

private:
#ifndef _WIN32
    static bool set_immutable(const std::filesystem::path& file, bool on) {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }
#endif

    std::filesystem::path dir_;
    bool held_ = false;
#ifdef _WIN32
    HANDLE file_ = INVALID_HANDLE_VALUE;
#endif
};

}  // namespace test_support
