#include "tooling/isolated_home.h"

#include "platform/files.h"
#include "platform/temp_dir.h"
#include "platform/this_process.h"
#include "platform/thread.h"
#include "platform/watcher.h"
#include "tooling/expect.h"
#include "tooling/run_record.h"
#include "tooling/tool_contract.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <vector>

namespace tooling {

using namespace std::string_view_literals;

namespace {

// Homes that exist right now, so an interrupted run can remove them although their checks never end. Never
// destroyed: a check left running by its run may still end, and remove its home, while the process exits.
struct LiveHomes {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
    // Every home this process made, removed or not: a tool's descendant that escaped its process group may
    // make one again after its check removed it, until the end of the run ends that descendant.
    std::set<std::filesystem::path> made;
    // What the end of the run could not remove, and why, in the words of home_removal_warnings.
    std::vector<std::string> left;
    bool interrupted = false;
    // Held shared by every file operation a check makes in a home, and taken for good by an interruption: a
    // check still running would otherwise recreate, by creating a file or directory in it, a home that was
    // just removed.
    std::shared_mutex files_mutex;
};
LiveHomes& live() {
    static LiveHomes* homes = new LiveHomes;
    return *homes;
}

// Whatever the platform refuses to delete stays behind, and the check's verdict stands. Nothing is said here:
// what holds a home is most often a tool's descendant that the end of the run ends, after which the home is
// removed again (see remove_live_homes), and a line written now would land in the middle of the report.
std::error_code remove_home(const std::filesystem::path& path) {
    std::error_code ec;
    platform::remove_tree(path, ec);
    return ec;
}

constexpr std::string_view name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned max_attempts = 65536;

std::mt19937_64& name_source() {
    // Cheap first seed; a run of taken names switches to the secure source (see below).
    thread_local std::mt19937_64 source(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (platform::current_thread_id() << 32));
    return source;
}

std::string random_name() {
    std::uniform_int_distribution<std::size_t> pick(0, name_alphabet.size() - 1);
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name.push_back(name_alphabet[pick(name_source())]);
    return name;
}

// The temporary directory as a message names it: its path, and the variable it came from.
std::string describe_temp_directory(const std::filesystem::path& base) {
    std::string variable = platform::temp_directory_variable();
    return variable.empty() ? base.string() : fill("{} (from {})", base.string(), variable);
}

std::filesystem::path create_unique_directory(std::source_location where) {
    std::error_code ec;
    std::filesystem::path base = platform::system_temp_directory(ec);
    if (ec)
        fail_step(fill("failed to find the temporary directory {}", describe_temp_directory(base)), ec.message(),
                  where);
    for (unsigned attempt = 0; attempt < max_attempts; ++attempt) {
        if (attempt == 3) {
            // Three collisions in a row are no accident: someone may be predicting our names.
            std::error_code seed_error;
            std::uint64_t seed = platform::secure_random_u64(seed_error);
            if (!seed_error) name_source().seed(seed);
        }
        std::filesystem::path candidate = base / random_name();
        {
            // Created and registered in one step: an interruption that ends the process in between would
            // otherwise leave a home that nobody knows of.
            std::lock_guard lock(live().mutex);
            if (live().interrupted) fail("the run was interrupted", where);
            platform::create_private_directory(candidate, ec);
            if (!ec) {
                live().paths.insert(candidate);
                live().made.insert(candidate);
                // So that a process ended outright, which removes nothing itself, still leaves no home behind.
                platform::watch_directory(candidate);
                return candidate;
            }
        }
        if (!platform::name_taken(ec)) {
            fail_step(fill("failed to create a temporary home in {}", describe_temp_directory(base)), ec.message(),
                      where);
        }
    }
    fail(fill("failed to create a temporary home: too many temporary files exist in {}", base.string()), where);
}

}  // namespace

std::string settings_json_text() {
    std::string path = converted_tool_path();
    return fill(R"({"env":{"MIVO":"{}","LIVE":"{} live"},"hooks":{}})", path, path);
}

void write_file(const std::filesystem::path& path, std::string_view bytes, std::source_location where) {
    std::shared_lock files(live().files_mutex);
    std::error_code ec;
    platform::write_file(path, bytes, ec);
    if (ec) fail_step(fill("failed to write {}", path.string()), ec.message(), where);
}

void make_directories(const std::filesystem::path& path, std::source_location where) {
    std::shared_lock files(live().files_mutex);
    std::error_code ec;
    platform::make_directories(path, ec);
    if (ec) fail_step(fill("failed to create directory {}", path.string()), ec.message(), where);
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return platform::path_exists(path, ec) && !ec;
}

IsolatedHome IsolatedHome::create(std::source_location where) {
    // Owned from the moment it exists, so a failure below removes it again.
    IsolatedHome home(create_unique_directory(where));
    make_directories(home.path_ / ".claude", where);
    write_file(home.path_ / ".claude" / "settings.json", settings_json_text(), where);
    write_file(home.path_ / ".claude" / "LIVE_AGENT_IDS.json", live_agent_ids_text, where);
    return home;
}

IsolatedHome::~IsolatedHome() {
    if (path_.empty()) return;
    // Removed because its check is failing: the check's developer gets to see it as the failure left it.
    if (CheckRecords* records = current_records(); records && std::uncaught_exceptions() > 0) {
        try {
            if (!records->home_at_failure) records->home_at_failure = snapshot_home(path_);
        } catch (...) {
            // Out of memory: the home goes unseen, and is removed all the same.
        }
    }
    // Removed while still registered, under the lock: an interruption that ended the process half-way through
    // would otherwise leave a home that it neither counted nor removed.
    std::lock_guard lock(live().mutex);
    if (live().paths.count(path_) == 0) return;  // already removed by an interruption
    // One that cannot be removed now stays among those made, for the end of the run to try again, and watched.
    if (!remove_home(path_)) platform::forget_directory(path_);
    live().paths.erase(path_);
}

std::size_t remove_live_homes() noexcept {
    // Never given back: the run is ending, and no check may write into its home again.
    live().files_mutex.lock();
    std::lock_guard lock(live().mutex);
    live().interrupted = true;
    std::size_t count = live().paths.size();
    live().paths.clear();
    // Every home made, the live ones among them: homes removed earlier may have been made again since by a
    // tool's escaped descendant, and those whose removal failed are tried again now that such descendants are
    // ended.
    live().left.clear();
    for (const auto& path : live().made) {
        std::error_code ec = remove_home(path);
        if (!ec) continue;
        try {
            live().left.push_back(
                fill("warning: failed to remove the temporary home {}: {}\n", path.string(), ec.message()));
        } catch (...) {
            // Out of memory: the home stays behind unsaid.
        }
    }
    // Every home is gone or will be said to be left: the watcher has nothing more to do.
    platform::stop_watching();
    return count;
}

std::vector<std::filesystem::path> live_homes() noexcept {
    std::lock_guard lock(live().mutex);
    try {
        return {live().paths.begin(), live().paths.end()};
    } catch (...) {
        return {};
    }
}

std::string home_removal_warnings() {
    std::lock_guard lock(live().mutex);
    std::string text;
    for (const std::string& line : live().left) text += line;
    return text;
}

}  // namespace tooling
