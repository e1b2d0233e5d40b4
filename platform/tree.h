// A walk through a directory tree that a running program may be changing under it (a tool's daemon swapping
// files for links or FIFOs): nothing is ever followed, nothing opened can block, and a file is read only from
// the descriptor (handle) that was checked to be a regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace platform {

enum class EntryKind { directory, file, symbolic_link, fifo, socket, device, other };

struct TreeEntry {
    std::string relative;   // below the root, '/'-separated, UTF-8
    std::size_t depth = 1;  // 1 for the root's own entries
    EntryKind kind = EntryKind::other;
    unsigned permissions = 0;  // the permission bits (0777 part); on Windows 0444 or 0666 by the read-only flag
    std::uintmax_t size = 0;   // of a file, when it was opened
    // Set when the entry could not be opened or read as what it was listed as (it may have been swapped): the
    // kind is then the one it was listed with, and a file offers nothing to read.
    std::error_code error;
};

// A regular file of the walk, open for reading; valid during its visit only.
class TreeFile {
public:
    // Up to `limit` bytes from the start of the file; `more` says whether it held more than that.
    std::string read(std::size_t limit, bool& more, std::error_code& ec);

protected:
    ~TreeFile() = default;
    // One read of at most `size` bytes where the last left off; 0 at the end of the file. The platform's own.
    virtual std::size_t read_some(char* buffer, std::size_t size, std::error_code& ec) = 0;
};

enum class Visit {
    go_on,  // and into this entry, when it is a directory
    skip,   // not into this directory
    stop,   // the walk ends here
};

// `file` is the open file when the entry is a regular file that could be opened, else nullptr. A directory is
// visited before what it holds; one whose reading fails part-way is visited again, with the error (the root
// as ".", at depth 0).
using TreeVisitor = std::function<Visit(const TreeEntry& entry, TreeFile* file)>;

// Walks the tree below `root`, depth first, in the order the system lists each directory. Links (reparse
// points on Windows) are visited as links and never followed, the root included. `ec` is set only when the root
// itself cannot be opened as a directory.
void walk_tree(const std::filesystem::path& root, const TreeVisitor& visit, std::error_code& ec);

}  // namespace platform
