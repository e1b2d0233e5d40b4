// The isolated home: where and how it is made, the two settings files byte for byte, and its removal on
// every way out of a check.
#include "tooling/isolated_home.h"
#include "platform/temp_dir.h"
#include "tooling/tool_runner.h"

#include "tests/fake_tool/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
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

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a mismatch in the comparison.
std::string read_bytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Names directories as well as files, relative to `dir`, as in ".claude/settings.json". The set
// makes the comparison independent of the walk's order, which is unspecified; a missing `dir`
// throws.
std::set<std::string> entries_under(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

// TMPDIR is not set here: the home must land in the directory the process was already given.
TEST(IsolatedHomeTest, IsAPrivateDotTmpDirectoryInTmpdir) {
    IsolatedHome home = IsolatedHome::create();
    const fs::path& path = home.path();
    EXPECT_TRUE(path.is_absolute());
    EXPECT_EQ(path.parent_path(), private_temp_dir());
    EXPECT_TRUE(test_support::is_home_name(path.filename().string())) << path;
    // A trailing slash would make filename() empty and parent_path() the home itself.
    EXPECT_FALSE(path.string().ends_with("/")) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask drops the file type but keeps the set-ID and sticky bits, so one of those would
    // fail the test just as access for group or others would.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(IsolatedHomeTest, HoldsExactlyTheTwoSettingsFilesByteForByte) {
    IsolatedHome home = IsolatedHome::create();
    // Three entries for two files, because the walk also reports the directory that holds them.
    EXPECT_EQ(entries_under(home.path()),
              (std::set<std::string>{".claude", ".claude/settings.json", ".claude/LIVE_AGENT_IDS.json"}));
    // The path goes into the expected text as it stands: /t/fake would give "MIVO":"/t/fake" and
    // "LIVE":"/t/fake live".
    const std::string tool = fake_tool::executable;
    EXPECT_EQ(read_bytes(home.path() / ".claude/settings.json"),
              R"({"env":{"MIVO":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
    std::string ids = read_bytes(home.path() / ".claude/LIVE_AGENT_IDS.json");
    EXPECT_EQ(ids, R"({"ids":[],"last_used":""})");
    // Counts the bytes apart from the literal above; 25 leaves no room for a final newline.
    EXPECT_EQ(ids.size(), 25u);
}

// The homes are all alive together, so a name cannot become free and be used again: 200 homes must
// give 200 different paths.
TEST(IsolatedHomeTest, NamesAreDistinctWhileHomesLive) {
    std::vector<IsolatedHome> homes;
    std::set<fs::path> paths;
    for (int i = 0; i < 200; ++i) {
        // The vector moves its homes as it grows, so a home has to remain usable after a move.
        homes.push_back(IsolatedHome::create());
        paths.insert(homes.back().path());
    }
    EXPECT_EQ(paths.size(), 200u);
    // Removes the whole batch before the directory is searched. The search covers the process's
    // shared temporary directory, so a home left there by an earlier test would fail this one too.
    homes.clear();
    EXPECT_TRUE(test_support::homes_in(private_temp_dir()).empty());
}

TEST(IsolatedHomeTest, RemovedWithWhatTheToolLeftWhenTheScopeEnds) {
    fs::path path;
    {
        IsolatedHome home = IsolatedHome::create();
        // Copied out, since the home no longer exists when its removal is checked.
        path = home.path();
        auto run = tooling::ToolRunner::for_home(home).add_args({"setup", "testid"}).run();
        ASSERT_TRUE(run.ok()) << run.error();
        // Proves that the tool left nested files behind, so that the removal is tried on more than
        // the two settings files.
        ASSERT_TRUE(fs::exists(path / ".ulm/mivoery/testid/ready"));
    }
    EXPECT_FALSE(fs::exists(path));
}

// expect_eq throws, and unwinding destroys the home before failure_of hands the failure back, so
// the removal can be checked right after.
TEST(IsolatedHomeTest, RemovedWhenTheCheckFails) {
    fs::path path;
    auto failure = test_support::failure_of([&] {
        IsolatedHome home = IsolatedHome::create();
        path = home.path();
        tooling::write_file(home.path() / "left-by-the-check", "x");
        tooling::expect_eq(1, 0, "fails here");
    });
    ASSERT_TRUE(failure);
    // Without this, a check that failed before making its home would leave the path empty, and the
    // test for its absence would pass for nothing.
    ASSERT_FALSE(path.empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(test_support::homes_in(private_temp_dir()).empty());
}

TEST(IsolatedHomeTest, RelativeTmpdirIsMadeAbsolute) {
    // The directory is made in the working directory, which other test processes may share; the
    // process id keeps their names apart.
    const fs::path relative = "relative-tmpdir-" + std::to_string(::getpid());
    fs::create_directory(relative);
    {
        // Declared before the home and so destroyed after it: the home is removed while this
        // TMPDIR is still in force.
        test_support::ScopedEnv tmpdir("TMPDIR", relative.string());
        IsolatedHome home = IsolatedHome::create();
        EXPECT_TRUE(home.path().is_absolute()) << home.path();
        // In a working directory /w, process 7 must get a home directly in /w/relative-tmpdir-7.
        EXPECT_EQ(home.path().parent_path(), fs::absolute(relative));
    }
    // Empty again: the home went with its scope.
    EXPECT_TRUE(fs::is_empty(relative));
    fs::remove_all(relative);
}

// A temporary directory the home cannot be made in fails the check as a setup step whose message names the
// directory, the variable it came from and the OS's own description of the error.
TEST(IsolatedHomeTest, UnusableTmpdirIsNamedWithItsVariable) {
    const fs::path base = private_temp_dir();
    const fs::path plain_file = base / "plain-file";
    tooling::write_file(plain_file, "");
    // Deep enough that the directory exists but no name fits in it.
    fs::path too_deep = base / "deep";
    // Each step adds a slash and up to 200 letters, short enough for one component. With PATH_MAX
    // 4096 the loop stops at 4088 or 4089 characters, and as the limit counts the final null, at
    // most 6 remain for a name after the slash.
    while (too_deep.native().size() < PATH_MAX - 8)
        too_deep /= std::string(std::min<std::size_t>(200, PATH_MAX - 8 - too_deep.native().size()), 'd');
    fs::create_directories(too_deep);
    struct Case {
        const char* what;
        fs::path tmpdir;
        std::string message;
    };
    // The first two rows fail while the directory is being looked up, the last only when the home
    // is made in it, hence the different openings. The error texts come from the standard library,
    // so the rows do not fix one platform's wording.
    const Case cases[] = {
        {"not a directory", plain_file,
         "failed to find the temporary directory " + plain_file.string() +
             " (from TMPDIR): " + std::make_error_code(std::errc::not_a_directory).message()},
        {"missing", base / "missing",
         "failed to find the temporary directory " + (base / "missing").string() +
             " (from TMPDIR): " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
        {"no room for a name", too_deep,
         "failed to create a temporary home in " + too_deep.string() +
             " (from TMPDIR): " + std::make_error_code(std::errc::filename_too_long).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::ScopedEnv tmpdir("TMPDIR", c.tmpdir.string());
        auto failure = test_support::failure_of([] { IsolatedHome home = IsolatedHome::create(); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
    }
    EXPECT_TRUE(test_support::homes_in(too_deep).empty());
    // Removes the chain from its top, as too_deep names only the innermost directory.
    fs::remove_all(base / "deep");
}

// The variable is set but empty. The fallback is not spelled out, since it depends on the system:
// the home only has to be where system_temp_directory points.
TEST(IsolatedHomeTest, EmptyTmpdirCountsAsUnset) {
    test_support::ScopedEnv tmpdir("TMPDIR", "");
    std::error_code ec;
    // Must be asked while TMPDIR is empty, or it would answer for another setting.
    fs::path chosen = platform::system_temp_directory(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(chosen.empty());
    IsolatedHome home = IsolatedHome::create();
    EXPECT_EQ(home.path().parent_path(), chosen);
}

// Only what the platform refuses is refused: a temporary directory with little room left below it still holds
// a home and its settings files.
TEST(IsolatedHomeTest, DeepTmpdirStillHoldsAHome) {
    fs::path deep = private_temp_dir() / "deep";
    // With PATH_MAX 4096 this is 3960, and the loop ends there or one character past it. At least
    // 134 characters remain, of which "/.claude/LIVE_AGENT_IDS.json" takes 28, leaving 106 for the
    // home's name and its slash.
    const std::size_t depth = PATH_MAX - 136;
    while (deep.native().size() < depth)
        deep /= std::string(std::min<std::size_t>(200, depth - deep.native().size()), 'd');
    fs::create_directories(deep);
    {
        test_support::ScopedEnv tmpdir("TMPDIR", deep.string());
        IsolatedHome home = IsolatedHome::create();
        EXPECT_TRUE(fs::is_regular_file(home.path() / ".claude" / "settings.json"));
        EXPECT_TRUE(fs::is_regular_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"));
    }
    // Removal has to work at this depth too, where the paths inside the home come close to the
    // limit.
    EXPECT_TRUE(test_support::homes_in(deep).empty());
    fs::remove_all(private_temp_dir() / "deep");
}

}  // namespace
