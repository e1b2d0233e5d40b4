// The suite's file operations on paths of every length and script: what a check lays into its home, what it
// looks for there, and how the home goes again. On Windows the long cases pass the old limits of 248
// characters for a directory and 260 for a file.
#include "platform/files.h"
#include "platform/temp_dir.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using test_support::from_utf8;

// The bytes of a file, read without the code under test (on Windows through its own extended-length name).
std::optional<std::string> read_back(const fs::path& path) {
#ifdef _WIN32
    // A name that starts with two backslashes is a network or an extended-length path already and
    // is used as it is. The others must be absolute, since the prefix switches off the system's
    // own path handling.
    std::wstring name = path.native().starts_with(L"\\\\") ? path.native() : L"\\\\?\\" + path.native();
    HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    // One read of at most 4096 bytes: enough for the few bytes these tests write, but a longer
    // file would come back cut.
    std::string bytes(4096, '\0');
    DWORD got = 0;
    BOOL ok = ::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    ::CloseHandle(file);
    if (!ok) return std::nullopt;
    bytes.resize(got);
    return bytes;
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string bytes(4096, '\0');
    // Shrunk to what was read, so an empty file gives an empty string, while nullopt means that it
    // could not be opened.
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    return bytes;
#endif
}

// A directory of this test's own in the system's temporary directory, removed at the end.
class Scratch {
public:
    // The random number keeps runs at the same time apart. Failures are reported with EXPECT,
    // since the ASSERT macros return from the function and cannot be used in a constructor.
    explicit Scratch(const std::string& name) {
        std::error_code ec;
        fs::path base = platform::system_temp_directory(ec);
        EXPECT_FALSE(ec) << ec.message();
        path_ = base / ("native_mivo_files_test_" + name + "_" + std::to_string(platform::secure_random_u64(ec)));
        platform::make_directories(path_, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // The cleanup is a check too: a tree that cannot be removed fails the test, so a test that
    // holds something below it must let go first.
    ~Scratch() {
        std::error_code ec;
        platform::remove_tree(path_, ec);
        EXPECT_FALSE(ec) << path_.string() << ": " << ec.message();
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string component(char letter, std::size_t length) { return std::string(length, letter); }

TEST(Files, LayLookAndRemoveOnPathsOfAnyLengthAndScript) {
    struct Case {
        const char* what;
        std::vector<std::string> directories;  // under the scratch directory, outermost first
        std::string file;
    };
    // Names outside ASCII are written as UTF-8 bytes, with the literal split where a following
    // letter such as the b of "bung" would be read as part of the escape. Single names stay below
    // the usual limit of 255. In the fourth case four directories of 60, a file of 80 and the
    // separators between them make 324 characters; in the last they make 252, and the scratch path
    // takes it past 260.
    const Case cases[] = {
        {"short ASCII", {"plain"}, "settings.json"},
        {"names outside ASCII",
         {"\xC3\x9C"
          "bung",
          "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
         "\xC3\xB1"
         ".json"},
        {"one directory past 248 characters", {component('d', 250)}, "ready"},
        {"a file past 260 characters in all",
         {component('a', 60), component('b', 60), component('c', 60), component('e', 60)},
         component('f', 80)},
        {"past 260 and outside ASCII", {component('g', 120), "\xE2\x9C\x93" + component('h', 120)}, "info.json"},
    };
    // One scratch directory serves the whole table; the outermost names differ, so no case finds
    // what another one made.
    Scratch scratch("table");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path dir = scratch.path();
        for (const std::string& name : c.directories) dir /= from_utf8(name);
        fs::path file = dir / from_utf8(c.file);
        std::error_code ec;
        platform::make_directories(dir, ec);
        ASSERT_FALSE(ec) << ec.message();
        platform::make_directories(dir, ec);
        EXPECT_FALSE(ec) << "an existing directory is fine: " << ec.message();
        EXPECT_TRUE(platform::path_exists(dir, ec));
        EXPECT_FALSE(platform::path_exists(file, ec));
        EXPECT_FALSE(ec) << "not there is no error: " << ec.message();

        // This text has 21 bytes and the next one 5, so a write that did not truncate would leave
        // a visible tail.
        platform::write_file(file, "first version, longer", ec);
        ASSERT_FALSE(ec) << ec.message();
        // The length is given because the string would otherwise end at its zero byte. The "\r\n"
        // shows that no newline translation takes place.
        platform::write_file(file, std::string("a\0b\r\n", 5), ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(read_back(file), std::string("a\0b\r\n", 5)) << "created, then truncated, byte for byte";
        EXPECT_TRUE(platform::path_exists(file, ec));

        // Removal starts at the outermost directory of the case, so it has to work its way down
        // the whole long path.
        fs::path outermost = scratch.path() / from_utf8(c.directories.front());
        platform::remove_tree(outermost, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(platform::path_exists(outermost, ec));
        EXPECT_FALSE(ec) << ec.message();
    }
}

TEST(Files, MakeDirectoriesRefusesAFileInTheWay) {
    Scratch scratch("in_the_way");
    std::error_code ec;
    // The file stands first at the very path asked for, then in the middle of a longer one; both
    // must be errors, although an existing directory at that path is not.
    platform::write_file(scratch.path() / "file", "", ec);
    ASSERT_FALSE(ec);
    platform::make_directories(scratch.path() / "file", ec);
    EXPECT_TRUE(ec);
    platform::make_directories(scratch.path() / "file" / "below", ec);
    EXPECT_TRUE(ec);
}

TEST(Files, WritingWhereNoDirectoryIsFailsWithTheSystemsReason) {
    Scratch scratch("no_dir");
    std::error_code ec;
    // write_file does not make the parent directory; callers have to call make_directories first.
    platform::write_file(scratch.path() / "missing" / "file", "x", ec);
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ec.message().empty());
}

TEST(Files, RemovingWhatIsNotThereIsDone) {
    Scratch scratch("nothing");
    std::error_code ec;
    platform::remove_tree(scratch.path() / "never-made", ec);
    EXPECT_FALSE(ec) << ec.message();
    // Here the parent is missing as well, which Windows reports with another code than a missing
    // last name; both count as done.
    platform::remove_tree(scratch.path() / "never-made" / "below", ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(Files, RemovingTakesReadOnlyFilesAndDeepTrees) {
    Scratch scratch("read_only");
    fs::path deep = scratch.path() / "tree";
    for (int i = 0; i < 12; ++i) deep /= component(static_cast<char>('a' + i), 40);  // about 500 characters
    std::error_code ec;
    platform::make_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();
    platform::write_file(deep / "locked", "x", ec);
    ASSERT_FALSE(ec) << ec.message();
#ifdef _WIN32
    // DeleteFileW refuses a file with this attribute, so the removal has to deal with it.
    std::wstring name = L"\\\\?\\" + (deep / "locked").native();
    ASSERT_TRUE(::SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
#else
    // On POSIX the right to delete a file comes from its directory, so the file's own mode must
    // not get in the way.
    ASSERT_EQ(::chmod((deep / "locked").c_str(), 0444), 0);
#endif
    platform::remove_tree(scratch.path() / "tree", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(platform::path_exists(scratch.path() / "tree", ec));
}

// What cannot be removed is reported, and everything else still goes.
TEST(Files, RemovingReportsWhatStaysAndTakesTheRest) {
    Scratch scratch("stays");
    std::error_code ec;
    platform::make_directories(scratch.path() / "tree" / "held", ec);
    platform::write_file(scratch.path() / "tree" / "held" / "file", "x", ec);
    platform::write_file(scratch.path() / "tree" / "free", "x", ec);
    ASSERT_FALSE(ec) << ec.message();
    if (!test_support::HeldDirectory::possible()) GTEST_SKIP() << "nothing holds a directory against root here";
    test_support::HeldDirectory held(scratch.path() / "tree" / "held");
    ASSERT_TRUE(held.held());
    // The tree has one part that is held and one that is free, so the removal must go on after a
    // failure, whichever it meets first.
    platform::remove_tree(scratch.path() / "tree", ec);
    EXPECT_TRUE(ec) << "a tree that stays is an error";
    EXPECT_FALSE(ec.message().empty());
    std::error_code probe;
    EXPECT_TRUE(platform::path_exists(scratch.path() / "tree" / "held" / "file", probe));
    EXPECT_FALSE(platform::path_exists(scratch.path() / "tree" / "free", probe)) << "the rest went";
    // Without this the second removal would fail, and so would the one in the scratch destructor.
    held.let_go();
    platform::remove_tree(scratch.path() / "tree", ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(Files, OpenForWritingTakesANameInAnyScript) {
    Scratch scratch("open");
    const fs::path target = scratch.path() / from_utf8(
                                                 "\xC3\x9C"
                                                 "bung-\xE6\x97\xA5\xE6\x9C\xAC.log");
    // The function takes the name as UTF-8 bytes. On Windows path::string() would give them in the
    // code page instead, so the name goes through u8string().
    const std::u8string utf8 = target.u8string();
    std::error_code ec;
    std::FILE* file = platform::open_for_writing(std::string(utf8.begin(), utf8.end()), ec);
    ASSERT_NE(file, nullptr) << ec.message();
    EXPECT_EQ(std::fwrite("line\n", 1, 5, file), 5u);
    // The bytes may still be in the stream's buffer until it is closed, so a failed write can show
    // up here first.
    EXPECT_EQ(std::fclose(file), 0);
    EXPECT_EQ(read_back(target), "line\n") << "under its own name, not its bytes read in another code page";
    // A single entry shows that no second file was made under a wrongly decoded name.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(Files, OpenForWritingFailsWithTheSystemsReason) {
    Scratch scratch("open_missing");
    const std::u8string utf8 = (scratch.path() / "missing" / "run.log").u8string();
    std::error_code ec;
    EXPECT_EQ(platform::open_for_writing(std::string(utf8.begin(), utf8.end()), ec), nullptr);
    // Compared as a portable condition, so the system's own code for a missing path matches on
    // either platform.
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory) << ec.message();
}

}  // namespace
