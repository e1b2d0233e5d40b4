// A check's home where the temporary directory is long or outside ASCII (on Windows its files then pass the
// old limit of 260 characters), and a home that cannot be removed, which the end of the run says instead of
// leaving it behind in silence. No tool is run.
#include "platform/files.h"
#include "platform/temp_dir.h"
#include "tests/support/paths.h"
#include "tooling/expect.h"
#include "tooling/isolated_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

using test_support::from_utf8;

// Points the system's temporary directory (TMP on Windows, TMPDIR elsewhere) at `dir` for the scope. Only
// ever changed while no other thread runs.
class TemporaryDirectoryAt {
public:
    explicit TemporaryDirectoryAt(const fs::path& dir) {
#ifdef _WIN32
        wchar_t old[32768];
        DWORD length = ::GetEnvironmentVariableW(L"TMP", old, 32768);
        if (length > 0 && length < 32768) saved_ = std::wstring(old, length);
        ::SetEnvironmentVariableW(L"TMP", dir.c_str());
#else
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
#endif
    }
    ~TemporaryDirectoryAt() {
#ifdef _WIN32
        ::SetEnvironmentVariableW(L"TMP", saved_ ? saved_->c_str() : nullptr);
#else
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
#endif
    }

private:
    std::optional<fs::path::string_type> saved_;
};

fs::path scratch_base() {
    std::error_code ec;
    fs::path base = platform::system_temp_directory(ec);
    EXPECT_FALSE(ec) << ec.message();
    return base / ("native_mivo_home_path_test_" + std::to_string(platform::secure_random_u64(ec) % 1000000000));
}

// `dir` lengthened by components of up to 100 characters until its whole path is `length` characters long.
fs::path lengthened(fs::path dir, std::size_t length) {
    char letter = 'a';
    while (dir.native().size() + 1 < length) {
        std::size_t room = length - dir.native().size() - 1;
        dir /= std::string(std::min<std::size_t>(room, 100), letter++);
    }
    return dir;
}

TEST(HomePaths, MadeUsedAndRemovedUnderALongOrNonAsciiTemporaryDirectory) {
    const fs::path base = scratch_base();
    const struct {
        const char* what;
        fs::path tmp;
    } cases[] = {
        {"240 characters", lengthened(base / "long", 240)},
        {"outside ASCII", base / from_utf8("\xC3\x9C"
                                           "bung \xC3\xB1 \xE6\x97\xA5\xE6\x9C\xAC")},
        {"240 characters, outside ASCII", lengthened(base / from_utf8("\xE2\x9C\x93-\xC3\xA9t\xC3\xA9"), 240)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        platform::make_directories(c.tmp, ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::path home_path;
        {
            TemporaryDirectoryAt tmp(c.tmp);
            tooling::IsolatedHome home = tooling::IsolatedHome::create();
            home_path = home.path();
            EXPECT_EQ(home_path.parent_path(), c.tmp);
            EXPECT_TRUE(tooling::path_exists(home_path / ".claude" / "settings.json"));
            EXPECT_TRUE(tooling::path_exists(home_path / ".claude" / "LIVE_AGENT_IDS.json"));
            // What a tool lays in its state tree, well past 260 characters in all.
            fs::path inbox = home_path / ".ulm" / "mivoery" / std::string(40, 'p') / "inbox";
            tooling::make_directories(inbox);
            tooling::write_file(inbox / (std::string(40, 'm') + ".msg"), "hello\n");
            EXPECT_TRUE(tooling::path_exists(inbox / (std::string(40, 'm') + ".msg")));
            EXPECT_TRUE(tooling::path_exists(home_path / ".ulm/mivoery"));
        }
        EXPECT_FALSE(tooling::path_exists(home_path)) << "the home stayed behind";
    }
    std::error_code ec;
    platform::remove_tree(base, ec);
    EXPECT_FALSE(ec) << ec.message();
}

// Not said when its check ends, which would put the line in the middle of the report, and perhaps falsely: the
// end of the run tries again, after it has ended what a tool left running, and says once what is still there.
TEST(HomePaths, AHomeThatCannotBeRemovedIsSaidOnceAtTheEndOfTheRun) {
    const fs::path base = scratch_base();
    std::error_code ec;
    platform::make_directories(base, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::string said;
    fs::path home_path;
    {
        TemporaryDirectoryAt tmp(base);
        tooling::IsolatedHome home = tooling::IsolatedHome::create();
        home_path = home.path();
        tooling::make_directories(home_path / "held");
        tooling::write_file(home_path / "held" / "file", "x");
        if (!test_support::HeldDirectory::possible()) GTEST_SKIP() << "nothing holds a directory against root here";
        test_support::HeldDirectory held(home_path / "held");
        ASSERT_TRUE(held.held());
        testing::internal::CaptureStderr();
        { tooling::IsolatedHome gone = std::move(home); }
        said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "") << "said when its check ended";
        EXPECT_TRUE(tooling::path_exists(home_path / "held" / "file")) << "what was held stays";
        EXPECT_FALSE(tooling::path_exists(home_path / ".claude")) << "the rest goes";
        // The end of the run is for good in its process: in a child of this one.
        const std::string expected = "warning: failed to remove the temporary home " + home_path.string() + ": ";
        EXPECT_EXIT(
            {
                tooling::remove_live_homes();
                std::string warnings = tooling::home_removal_warnings();
                bool one_line = warnings.starts_with(expected) && warnings.find('\n') == warnings.size() - 1;
                std::fputs(warnings.c_str(), stderr);
                std::_Exit(one_line ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
    platform::remove_tree(base, ec);
    EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
