// The isolated home: where and how it is made, the two settings files byte for byte, and its removal on
// every way out of a check.
#include "tooling/isolated_home.h"
#include "platform/temp_dir.h"
#include "tooling/tool_runner.h"

#include "tests/fake_tool/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using fake_tool::private_temp_dir;
using tooling::IsolatedHome;

std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

std::set<std::string> entries_under(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

TEST(IsolatedHomeTest, IsAPrivateDotTmpDirectoryInTmpdir) {
    IsolatedHome home = IsolatedHome::create();
    const fs::path& path = home.path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.parent_path(), private_temp_dir());
    EXPECT_TRUE(test_support::is_home_name(path.filename().string())) << path;
    EXPECT_FALSE(path.string().ends_with("/")) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(IsolatedHomeTest, HoldsExactlyTheTwoSettingsFilesByteForByte) {
    IsolatedHome home = IsolatedHome::create();
    EXPECT_EQ(entries_under(home.path()),
              (std::set<std::string>{".claude", ".claude/settings.json", ".claude/LIVE_AGENT_IDS.json"}));
    const std::string tool = fake_tool::executable;
    EXPECT_EQ(read_bytes(home.path() / ".claude/settings.json"),
              R"({"env":{"MIVO":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    std::string ids = read_bytes(home.path() / ".claude/LIVE_AGENT_IDS.json");
    EXPECT_EQ(ids, R"({"ids":[],"last_used":""})");
    EXPECT_EQ(ids.size(), 25u);
}

TEST(IsolatedHomeTest, NamesAreDistinctWhileHomesLive) {
    std::vector<IsolatedHome> homes;
    std::set<fs::path> paths;
    for (int i = 0; i < 200; ++i) {
        homes.push_back(IsolatedHome::create());
        paths.insert(homes.back().path());
    }
    EXPECT_EQ(paths.size(), 200u);
    homes.clear();
    EXPECT_TRUE(test_support::homes_in(private_temp_dir()).empty());
}

TEST(IsolatedHomeTest, RemovedWithWhatTheToolLeftWhenTheScopeEnds) {
    fs::path path;
    {
        IsolatedHome home = IsolatedHome::create();
        path = home.path();
        auto run = tooling::ToolRunner::for_home(home).add_args({"setup", "testid"}).run();
        ASSERT_TRUE(run.ok()) << run.error();
        ASSERT_TRUE(fs::exists(path / ".ulm/mivoery/testid/ready"));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(IsolatedHomeTest, RemovedWhenTheCheckFails) {
    fs::path path;
    auto failure = test_support::failure_of([&] {
        IsolatedHome home = IsolatedHome::create();
        path = home.path();
        tooling::write_file(home.path() / "left-by-the-check", "x");
        tooling::expect_eq(1, 0, "fails here");
    });
    ASSERT_TRUE(failure);
    ASSERT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(test_support::homes_in(private_temp_dir()).empty());
}

TEST(IsolatedHomeTest, RelativeTmpdirIsMadeAbsolute) {
    const fs::path relative = "relative-tmpdir-" + std::to_string(::getpid());
    fs::create_directory(relative);
    {
        test_support::ScopedEnv tmpdir("TMPDIR", relative.string());
        IsolatedHome home = IsolatedHome::create();
        EXPECT_TRUE(home.path().is_absolute()) << home.path();
        EXPECT_EQ(home.path().parent_path(), fs::absolute(relative));
    }
    // Empty again: the home went with its scope.
    EXPECT_TRUE(fs::is_empty(relative));
    fs::remove_all(relative);
}

TEST(IsolatedHomeTest, UnusableTmpdirFailsTheCheckAsASetupStep) {
    const fs::path not_a_directory = private_temp_dir() / "plain-file";
    tooling::write_file(not_a_directory, "");
    test_support::ScopedEnv tmpdir("TMPDIR", not_a_directory.string());
    auto failure = test_support::failure_of([] { IsolatedHome home = IsolatedHome::create(); });
    ASSERT_TRUE(failure);
    // The message carries the OS's description of the error.
    EXPECT_TRUE(failure->message().ends_with(": " + std::make_error_code(std::errc::not_a_directory).message()))
        << failure->message();
}

TEST(IsolatedHomeTest, EmptyTmpdirCountsAsUnset) {
    test_support::ScopedEnv tmpdir("TMPDIR", "");
    std::error_code ec;
    fs::path chosen = platform::system_temp_directory(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(chosen.empty());
    IsolatedHome home = IsolatedHome::create();
    EXPECT_EQ(home.path().parent_path(), chosen);
}

// A temporary directory too deep to hold a home and the tool's files below it fails at the home's creation,
// naming the directory; one byte less is deep enough.
TEST(IsolatedHomeTest, TmpdirTooDeepForAHomeIsNamed) {
    const std::size_t deepest = platform::longest_path() - tooling::room_below_home - 1 - ".tmpXXXXXX"s.size();
    fs::path deep = private_temp_dir() / "deep";
    if (deep.native().size() + 2 > deepest) GTEST_SKIP() << "the private temporary directory is already too deep";
    std::string tail(deepest - deep.native().size(), 'd');
    for (std::size_t at = 100; at < tail.size(); at += 101) tail[at] = '/';
    deep += tail;
    ASSERT_EQ(deep.native().size(), deepest);
    fs::create_directories(deep);
    {
        test_support::ScopedEnv tmpdir("TMPDIR", deep.string());
        IsolatedHome home = IsolatedHome::create();
        EXPECT_TRUE(fs::is_directory(home.path() / ".claude"));
    }
    fs::path deeper = deep / "x";
    fs::create_directories(deeper);
    test_support::ScopedEnv tmpdir("TMPDIR", deeper.string());
    auto failure = test_support::failure_of([] { IsolatedHome home = IsolatedHome::create(); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "failed to create a temporary home in " + deeper.string() +
                                      ": the temporary directory's path is too long to hold a home (" +
                                      std::to_string(deeper.native().size()) +
                                      " bytes; a home needs it to be at most " + std::to_string(deepest) + ")");
    EXPECT_TRUE(test_support::homes_in(deeper).empty());
}

}  // namespace
