// The walk of a tree: every entry once, a directory before what it holds, and a file read never past the
// limit its reader gives, with whether there was more. Links and FIFOs are the snapshot tests' (POSIX).
#include "platform/tree.h"
#include "platform/files.h"
#include "platform/temp_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Read {
    std::size_t limit;
    std::string bytes;
    bool more;
};

TEST(WalkTree, VisitsEachEntryOnceAndReadsFilesUpToTheLimit) {
    std::error_code ec;
    const fs::path root = platform::system_temp_directory(ec) /
                          ("native_mivo_tree_test." + std::to_string(platform::secure_random_u64(ec)));
    platform::create_private_directory(root, ec);
    ASSERT_FALSE(ec) << ec.message();
    platform::make_directories(root / "a" / "b", ec);
    ASSERT_FALSE(ec) << ec.message();
    platform::write_file(root / "a" / "b" / "ten", "0123456789", ec);
    platform::write_file(root / "empty", "", ec);
    ASSERT_FALSE(ec) << ec.message();

    for (const Read& row :
         {Read{0, "", true}, Read{4, "0123", true}, Read{10, "0123456789", false}, Read{11, "0123456789", false}}) {
        SCOPED_TRACE(row.limit);
        std::map<std::string, std::size_t> seen;  // relative path: order of the visit
        std::optional<Read> read;
        platform::walk_tree(
            root,
            [&](const platform::TreeEntry& entry, platform::TreeFile* file) {
                EXPECT_FALSE(entry.error) << entry.relative << ": " << entry.error.message();
                seen.emplace(entry.relative, seen.size());
                if (entry.relative == "a/b/ten") {
                    EXPECT_EQ(entry.kind, platform::EntryKind::file);
                    EXPECT_EQ(entry.size, 10u);
                    EXPECT_EQ(entry.depth, 3u);
                    if (file == nullptr) return platform::Visit::stop;
                    Read got{row.limit, {}, false};
                    std::error_code read_error;
                    got.bytes = file->read(row.limit, got.more, read_error);
                    EXPECT_FALSE(read_error) << read_error.message();
                    read = got;
                }
                return platform::Visit::go_on;
            },
            ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(seen.size(), 4u);
        EXPECT_LT(seen["a"], seen["a/b"]);
        EXPECT_LT(seen["a/b"], seen["a/b/ten"]);
        EXPECT_EQ(seen.count("empty"), 1u);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->bytes, row.bytes);
        EXPECT_EQ(read->more, row.more);
    }

    // A file is no root to walk.
    platform::walk_tree(
        root / "empty", [](const platform::TreeEntry&, platform::TreeFile*) { return platform::Visit::go_on; }, ec);
    EXPECT_TRUE(ec);
    platform::remove_tree(root, ec);
}

}  // namespace
