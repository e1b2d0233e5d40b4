// The snapshots of a home that the artifacts are made of: what they keep and name, that they never follow a
// link nor block on a FIFO (also while a daemon swaps the entries under the walk), their bounds, that a
// restored file keeps its mode, and that their time is not the check's.
#include "tooling/run_record.h"
#include "tooling/timeout.h"

#include "tests/fake_tool/swap_posix.h"
#include "tests/fake_tool/test_support.h"
#include "tests/support/row_name.h"
#include "tests/support/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace {

using test_support::PrintTo;

namespace fs = std::filesystem;
using tooling::HomeEntry;
using tooling::HomeSnapshot;
using Kind = tooling::HomeEntry::Kind;

// A new empty directory for one test.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fake_tool::private_temp_dir() / ("snapshot-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

void make_file(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, mode);
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::map<std::string, const HomeEntry*> by_path(const HomeSnapshot& snapshot) {
    std::map<std::string, const HomeEntry*> entries;
    for (const HomeEntry& entry : snapshot.entries) entries[entry.relative] = &entry;
    return entries;
}

std::string left_out_text(const HomeSnapshot& snapshot) {
    std::string text;
    for (const std::string& line : snapshot.left_out) text += line + "\n";
    return text;
}

// Everything a tool may leave in a home, one row each: what the snapshot keeps of it, and what comes back of
// it when the snapshot is laid out again (nothing of what was not kept as a file or directory).
struct Leftover {
    const char* name;
    std::function<void(const fs::path& home, const fs::path& outside)> make;
    Kind kind;
    unsigned mode;  // of a file, as kept and as restored
    const char* bytes;
};

const std::string outside_secret = "the secret of another user";

const Leftover leftovers[] = {
    {"private", [](const fs::path& h, const fs::path&) { make_file(h / "private", "mine", fs::perms(0600)); },
     Kind::file, 0600, "mine"},
    {"script", [](const fs::path& h, const fs::path&) { make_file(h / "script", "#!/bin/sh\n", fs::perms(0755)); },
     Kind::file, 0755, "#!/bin/sh\n"},
    {"dir", [](const fs::path& h, const fs::path&) { fs::create_directory(h / "dir"); }, Kind::directory, 0, ""},
    {"dir/read-only", [](const fs::path& h, const fs::path&) { make_file(h / "dir/read-only", "", fs::perms(0440)); },
     Kind::file, 0440, ""},
    {"fifo", [](const fs::path& h, const fs::path&) { ::mkfifo((h / "fifo").c_str(), 0600); }, Kind::fifo, 0, ""},
    {"socket",
     [](const fs::path& h, const fs::path&) {
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::string path = (h / "socket").string();
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
     },
     Kind::socket, 0, ""},
    {"link-to-a-private-file-outside",
     [](const fs::path& h, const fs::path& o) {
         fs::create_symlink(o / "secret", h / "link-to-a-private-file-outside");
     },
     Kind::symbolic_link, 0, ""},
    {"link-to-dev-zero",
     [](const fs::path& h, const fs::path&) { fs::create_symlink("/dev/zero", h / "link-to-dev-zero"); },
     Kind::symbolic_link, 0, ""},
    {"link-to-a-directory-outside",
     [](const fs::path& h, const fs::path& o) { fs::create_directory_symlink(o, h / "link-to-a-directory-outside"); },
     Kind::symbolic_link, 0, ""},
};

TEST(HomeSnapshot, KeepsFilesWithTheirModesAndNamesEverythingElseByKind) {
    const fs::path dir = fresh_dir("kinds");
    const fs::path home = dir / "home", outside = dir / "outside", restored = dir / "restored";
    fs::create_directories(home);
    fs::create_directories(outside);
    make_file(outside / "secret", outside_secret, fs::perms(0600));
    for (const Leftover& row : leftovers) row.make(home, outside);

    HomeSnapshot snapshot = tooling::snapshot_home(home);
    EXPECT_EQ(left_out_text(snapshot), "");
    auto entries = by_path(snapshot);
    EXPECT_EQ(entries.size(), std::size(leftovers));
    tooling::restore_home(snapshot, restored);
    for (const Leftover& row : leftovers) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(entries.count(row.name), 1u);
        const HomeEntry& entry = *entries[row.name];
        EXPECT_EQ(entry.kind, row.kind);
        EXPECT_EQ(entry.bytes, row.bytes);
        const fs::path back = restored / row.name;
        if (row.kind == Kind::file) {
            EXPECT_EQ(entry.permissions, row.mode);
            EXPECT_EQ(mode_of(back), row.mode);
        } else if (row.kind == Kind::directory) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(back)));
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(back))) << "made again: " << back;
        }
    }
}

// A daemon swaps each of a few files between a mode-600 file and something else while the home is walked
// again and again: the walk never blocks, never reads through a link, and a file it keeps is the file.
struct Swap {
    const char* name;
    fake_tool::SwapKind other;
    Kind other_kind;
};

class SwappedUnderTheWalk : public testing::TestWithParam<Swap> {};

TEST_P(SwappedUnderTheWalk, IsNeverFollowedNorWaitedOn) {
    const Swap& row = GetParam();
    const fs::path dir = fresh_dir(std::string("swapped-") + row.name);
    const fs::path home = dir / "home", outside = dir / "outside";
    fs::create_directories(home);
    fs::create_directories(outside);
    make_file(outside / "secret", outside_secret, fs::perms(0600));

    std::atomic<bool> done{false};
    std::atomic<unsigned> rounds{0};
    std::thread swapper([&] {
        for (unsigned round = 0; !done; rounds = ++round) {
            for (unsigned i = 0; i < 8; ++i) {
                fake_tool::swap_in(home / ("swapped-" + std::to_string(i)),
                                   (round + i) % 2 ? row.other : fake_tool::SwapKind::file, outside / "secret");
            }
        }
    });
    if (!test_support::wait_until("the swapper's first round", [&] { return rounds > 0; })) {
        done = true;
        swapper.join();
        return;
    }
    // Walks side by side with a few hundred rounds of swaps at least, however the two threads are scheduled.
    std::size_t files_kept = 0;
    for (int walk = 0; walk < 300 || rounds < 100; ++walk) {
        HomeSnapshot snapshot = tooling::snapshot_home(home);
        for (const HomeEntry& entry : snapshot.entries) {
            if (!entry.relative.starts_with("swapped-") || entry.relative.ends_with(".next")) continue;
            if (entry.kind == Kind::file) {
                ++files_kept;
                ASSERT_EQ(entry.bytes, fake_tool::swapped_file_bytes) << entry.relative;
                ASSERT_EQ(entry.permissions, 0600u) << entry.relative;
            } else {
                ASSERT_EQ(entry.kind, row.other_kind) << entry.relative;
            }
        }
        for (const std::string& line : snapshot.left_out) ASSERT_THAT(line, Not(HasSubstr(outside_secret))) << line;
        if (walk == 0) {
            const fs::path restored = dir / "restored";
            tooling::restore_home(snapshot, restored);
            for (const HomeEntry& entry : snapshot.entries) {
                if (entry.kind == Kind::file) {
                    EXPECT_EQ(mode_of(restored / entry.relative), 0600u) << entry.relative;
                }
            }
        }
    }
    done = true;
    swapper.join();
    RecordProperty("files_kept", static_cast<int>(files_kept));
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedUnderTheWalk,
                         testing::Values(Swap{"Fifo", fake_tool::SwapKind::fifo, Kind::fifo},
                                         Swap{"LinkToAPrivateFileOutside", fake_tool::SwapKind::link_outside,
                                              Kind::symbolic_link},
                                         Swap{"LinkToDevZero", fake_tool::SwapKind::link_to_zero, Kind::symbolic_link}),
                         test_support::RowName());

// A home past a bound: the snapshot stops or leaves files out with one line, however many there are.
struct Crowd {
    const char* name;
    std::size_t files;
    std::size_t file_bytes;
    std::size_t entries_kept;  // the directory holding the files included
    const char* left_out;      // the one line, with FIRST for the first file left out
};

class PastABound : public testing::TestWithParam<Crowd> {};

TEST_P(PastABound, IsNotedInOneLine) {
    const Crowd& row = GetParam();
    const fs::path dir = fresh_dir(std::string("bound-") + row.name);
    const fs::path home = dir / "home";
    fs::create_directories(home / "crowd");
    const std::string bytes(row.file_bytes, 'x');
    for (std::size_t i = 0; i < row.files; ++i) make_file(home / "crowd" / std::to_string(i), bytes);

    HomeSnapshot snapshot = tooling::snapshot_home(home);
    EXPECT_EQ(snapshot.entries.size(), row.entries_kept);
    std::uintmax_t kept = 0;
    for (const HomeEntry& entry : snapshot.entries) kept += entry.bytes.size();
    EXPECT_LE(kept, tooling::snapshot_byte_limit);
    ASSERT_EQ(snapshot.left_out.size(), 1u) << left_out_text(snapshot);
    // The line names the first file left out, whichever the walk met first.
    const std::string& line = snapshot.left_out[0];
    const std::string first = line.substr(0, line.find_first_of(" :"));
    EXPECT_TRUE(first.starts_with("crowd/") && by_path(snapshot).count(first) == 0) << line;
    std::string expected = row.left_out;
    expected.replace(expected.find("FIRST"), 5, first);
    EXPECT_EQ(snapshot.left_out[0], expected);

    const fs::path restored = dir / "restored";
    tooling::restore_home(snapshot, restored);
    std::size_t laid_out = 0;
    for (auto it = fs::recursive_directory_iterator(restored); it != fs::recursive_directory_iterator(); ++it)
        ++laid_out;
    EXPECT_EQ(laid_out, row.entries_kept);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PastABound,
    testing::Values(Crowd{"EntryBound", 10'050, 1, 10'000,
                          "FIRST and whatever the walk had not reached: past the bound of 10000 entries"},
                    Crowd{"OneFileTooLarge", 3, 7 << 20, 3, "FIRST: too large to keep"},
                    Crowd{"ManyFilesTooLarge", 6, 7 << 20, 3,
                          "FIRST and 3 more files: too large to keep within the bound of 16777216 bytes"}),
    test_support::RowName());

// The check's bound is for its waits on the tool: a snapshot moves its deadline later by exactly its own time.
TEST(SnapshotTime, MovesTheChecksDeadlineLaterByWhatItTook) {
    const fs::path home = fresh_dir("time");
    for (int i = 0; i < 200; ++i) make_file(home / std::to_string(i), "x");
    {
        tooling::CheckDeadline check(100);
        const auto before = *tooling::check_deadline();
        const auto start = std::chrono::steady_clock::now();
        tooling::snapshot_home(home);
        const auto took = std::chrono::steady_clock::now() - start;
        const auto moved = *tooling::check_deadline() - before;
        EXPECT_GT(moved.count(), 0);
        EXPECT_LE(moved, took);
    }
    tooling::CheckDeadline unbounded(0);
    tooling::snapshot_home(home);
    EXPECT_FALSE(tooling::check_deadline().has_value());
}

}  // namespace
