#include "tooling/run_record.h"

#include "platform/files.h"

#include <fstream>
#include <iterator>

namespace tooling {

namespace {

thread_local CheckRecords* current = nullptr;

// A home holds two small settings files and what the tool made of them; more than this is a tool gone wrong,
// and the rest is named, not kept.
constexpr std::uintmax_t snapshot_limit = 16u * 1024 * 1024;

std::string relative_text(const std::filesystem::path& path, const std::filesystem::path& root) {
    return path.lexically_relative(root).generic_string();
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
    namespace fs = std::filesystem;
    HomeSnapshot snapshot;
    std::uintmax_t kept = 0;
    std::error_code ec;
    // The iterator never follows a link to a directory; links of any kind are named and left out.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
        snapshot.left_out.push_back(".: " + ec.message());
        return snapshot;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            snapshot.left_out.push_back(relative_text(it->path(), root) + ": " + ec.message());
            break;
        }
        const fs::directory_entry& entry = *it;
        std::string relative = relative_text(entry.path(), root);
        std::error_code status_error;
        fs::file_status status = entry.symlink_status(status_error);
        if (fs::is_symlink(status)) {
            snapshot.left_out.push_back(relative + ": a link, not followed");
        } else if (fs::is_directory(status)) {
            snapshot.entries.push_back({relative, true, {}});
        } else if (fs::is_regular_file(status)) {
            std::uintmax_t size = entry.file_size(status_error);
            if (status_error || kept + size > snapshot_limit) {
                snapshot.left_out.push_back(relative + ": too large to keep");
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in && !in.eof()) {
                snapshot.left_out.push_back(relative + ": could not be read");
                continue;
            }
            kept += bytes.size();
            snapshot.entries.push_back({relative, false, std::move(bytes)});
        } else {
            snapshot.left_out.push_back(relative + ": neither a file nor a directory");
        }
    }
    return snapshot;
}

void restore_home(const HomeSnapshot& snapshot, const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::create_directories(root);
    for (const HomeEntry& entry : snapshot.entries) {
        fs::path path = root / fs::path(entry.relative);
        if (entry.directory) {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        // With the OS's own reason when it fails: a full disk reads as one, not as "Input/output error".
        std::error_code ec;
        platform::write_file(path, entry.bytes, ec);
        if (ec) throw fs::filesystem_error("cannot write", path, ec);
    }
}

}  // namespace tooling
