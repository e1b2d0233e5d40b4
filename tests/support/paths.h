// Paths the way the file tests spell them, and a directory held so that it cannot be removed. The platform
// headers come with it, for the tests that reach past the code under test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace test_support {

// A path from UTF-8 text, whatever the platform's own encoding.
inline std::filesystem::path from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Holds `dir` (which holds a file named "file") so that a removal of its tree fails there, as a tool still
// running would: on Windows that file is open without sharing deletion, elsewhere `dir` is read-only. Let go
// by `let_go` or at the end of the scope. Root may remove anything: check `possible()` first.
class HeldDirectory {
public:
    static bool possible() {
#ifdef _WIN32
        return true;
#else
        return ::geteuid() != 0;
#endif
    }

    explicit HeldDirectory(const std::filesystem::path& dir) : dir_(dir) {
#ifdef _WIN32
        std::wstring name = L"\\\\?\\" + (dir / "file").native();
        file_ = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        held_ = file_ != INVALID_HANDLE_VALUE;
#else
        held_ = ::chmod(dir.c_str(), 0555) == 0;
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
        ::chmod(dir_.c_str(), 0755);
#endif
    }

private:
    std::filesystem::path dir_;
    bool held_ = false;
#ifdef _WIN32
    HANDLE file_ = INVALID_HANDLE_VALUE;
#endif
};

}  // namespace test_support
