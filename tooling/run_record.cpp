#include "tooling/run_record.h"

#include "platform/files.h"
#include "platform/tree.h"
#include "tooling/format.h"
#include "tooling/timeout.h"

#include <system_error>
#include <utility>

namespace tooling {

namespace {

thread_local CheckRecords* current = nullptr;

// A home holds two small settings files and what the tool made of them, a few levels deep; deeper than this is
// a tool gone wrong, and each level holds a descriptor open while the walk is in it.
constexpr std::size_t snapshot_depth_limit = 64;

HomeEntry::Kind kind_of(platform::EntryKind kind) {
    switch (kind) {
    case platform::EntryKind::directory: return HomeEntry::Kind::directory;
    case platform::EntryKind::file: return HomeEntry::Kind::file;
    case platform::EntryKind::symbolic_link: return HomeEntry::Kind::symbolic_link;
    case platform::EntryKind::fifo: return HomeEntry::Kind::fifo;
    case platform::EntryKind::socket: return HomeEntry::Kind::socket;
    case platform::EntryKind::device: return HomeEntry::Kind::device;
    case platform::EntryKind::other: break;
    }
    return HomeEntry::Kind::other;
}

}  // namespace

RecordScope::RecordScope(CheckRecords* records) noexcept : previous_(current) { current = records; }
RecordScope::~RecordScope() { current = previous_; }

CheckRecords* current_records() noexcept { return current; }

const std::string& bytes_of(const SharedBytes& shared) noexcept {
    static const std::string none;
    return shared ? *shared : none;
}

std::optional<std::size_t> CheckRecords::judged_run() const noexcept {
    if (runs.empty()) return std::nullopt;
    if (last_judged && runs_when_judged == runs.size() && *last_judged < runs.size()) return last_judged;
    return runs.size() - 1;
}

void note_judged(std::size_t index) noexcept {
    if (current == nullptr || index >= current->runs.size()) return;
    current->last_judged = index;
    current->runs_when_judged = current->runs.size();
}

HomeSnapshot snapshot_home(const std::filesystem::path& root) {
    ExcusedTime excused;  // the check's waits are bounded, not the record of them
    HomeSnapshot snapshot;
    std::uintmax_t kept = 0;
    std::size_t seen = 0;
    // Files that did not fit in what was left of the byte bound: the first named, the others counted, so that
    // a home of large files costs one line.
    std::string first_too_large;
    std::size_t more_too_large = 0;
    auto visit = [&](const platform::TreeEntry& found, platform::TreeFile* file) {
        if (found.depth == 0) {  // the home itself, whose reading failed part-way
            snapshot.left_out.push_back(fill("the rest of the home: {}", found.error.message()));
            return platform::Visit::stop;
        }
        if (++seen > snapshot_entry_limit) {
            snapshot.left_out.push_back(fill("{} and whatever the walk had not reached: past the bound of {} entries",
                                             found.relative, snapshot_entry_limit));
            return platform::Visit::stop;
        }
        if (found.error) {
            snapshot.left_out.push_back(fill("{}: {}", found.relative, found.error.message()));
            return platform::Visit::skip;
        }
        HomeEntry entry{found.relative, kind_of(found.kind), found.permissions, {}, false};
        if (entry.kind == HomeEntry::Kind::directory && found.depth >= snapshot_depth_limit) {
            snapshot.entries.push_back(std::move(entry));
            snapshot.left_out.push_back(
                fill("{}: what it holds, deeper than {} levels", found.relative, snapshot_depth_limit));
            return platform::Visit::skip;
        }
        if (file != nullptr) {
            const std::uintmax_t room = snapshot_byte_limit - kept;
            if (found.size > room) {
                if (first_too_large.empty()) first_too_large = found.relative;
                else ++more_too_large;
                return platform::Visit::go_on;
            }
            bool more = false;
            std::error_code ec;
            // Never more than the bound leaves: a file that grows while it is read is cut there.
            std::string bytes = file->read(static_cast<std::size_t>(room), more, ec);
            if (ec) {
                snapshot.left_out.push_back(fill("{}: could not be read: {}", found.relative, ec.message()));
                return platform::Visit::go_on;
            }
            kept += bytes.size();
            entry.bytes = std::move(bytes);
            entry.cut = more;
            if (more)
                snapshot.left_out.push_back(
                    fill("{}: grew while it was read; its first {} bytes kept", found.relative, entry.bytes.size()));
        }
        snapshot.entries.push_back(std::move(entry));
        return platform::Visit::go_on;
    };
    std::error_code ec;
    platform::walk_tree(root, visit, ec);
    if (ec) snapshot.left_out.push_back(".: " + ec.message());
    if (more_too_large > 0)
        snapshot.left_out.push_back(fill("{} and {} more files: too large to keep within the bound of {} bytes",
                                         first_too_large, more_too_large, snapshot_byte_limit));
    else if (!first_too_large.empty()) snapshot.left_out.push_back(first_too_large + ": too large to keep");
    return snapshot;
}

void restore_home(const HomeSnapshot& snapshot, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    // Through the platform's file calls, with the OS's own reason when one fails (a full disk reads as one, not
    // as "Input/output error"); on Windows they take long, extended-length and non-ANSI paths.
    std::error_code ec;
    auto check = [&](const char* what, const fs::path& path) {
        if (ec) throw fs::filesystem_error(what, path, ec);
    };
    platform::make_directories(root, ec);
    check("cannot create", root);
    for (const HomeEntry& entry : snapshot.entries) {
        fs::path path = root / platform::path_from_utf8(entry.relative);
        if (entry.kind == HomeEntry::Kind::directory) {
            platform::make_directories(path, ec);
            check("cannot create", path);
            continue;
        }
        if (entry.kind != HomeEntry::Kind::file) continue;  // named in the listing, never made again
        platform::make_directories(path.parent_path(), ec);
        check("cannot create", path.parent_path());
        platform::write_file(path, entry.bytes, ec);
        check("cannot write", path);
        platform::set_permissions(path, entry.permissions, ec);
        check("cannot set the permissions of", path);
    }
}

}  // namespace tooling
