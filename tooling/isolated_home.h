// A check's own home directory: new, private, laid out as an AI-assistant user's home with the assistant's
// settings files, and removed with everything in it when the check ends, passed or failed.
#pragma once

#include <filesystem>
#include <source_location>
#include <string>
#include <vector>

namespace tooling {

class IsolatedHome {
public:
    // Creates the home; any failure fails the check as a failed setup step (nothing is left behind).
    static IsolatedHome create(std::source_location where = std::source_location::current());

    IsolatedHome(IsolatedHome&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    IsolatedHome& operator=(IsolatedHome&&) = delete;
    IsolatedHome(const IsolatedHome&) = delete;
    IsolatedHome& operator=(const IsolatedHome&) = delete;
    ~IsolatedHome();

    // Absolute, without a trailing separator.
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    explicit IsolatedHome(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes every home that still exists, for a run that is ending (interrupted, given up, or done) whose
// checks may never finish; returns how many were still in use by their checks. Homes removed before are
// removed again, for whatever a tool's escaped descendant made of them since, and so are those whose removal
// at their check's end failed: end such processes first. A home asked for afterwards is refused (its check
// fails), and every later write_file or make_directories blocks until the process ends, so that nothing
// removed here is made again. The watcher of the homes (platform/watcher.h), if any, is then told that the run
// ended, so it leaves alone what this could not remove and that the run's end reports.
std::size_t remove_live_homes() noexcept;

// The homes that exist right now, in use by their checks (empty when out of memory).
std::vector<std::filesystem::path> live_homes() noexcept;

// What remove_live_homes could not remove: one line "warning: failed to remove the temporary home PATH:
// REASON" each, for after the run's report. A home that cannot be removed at its check's end is never said
// then: the end of the run may still remove it.
std::string home_removal_warnings();

// The exact bytes of the two files every home holds.
std::string settings_json_text();
inline constexpr std::string_view live_agent_ids_text = R"({"ids":[],"last_used":""})";

// Lays a file with exactly `bytes`, creating or truncating it; a failure fails the check as a setup step.
void write_file(const std::filesystem::path& path, std::string_view bytes,
                std::source_location where = std::source_location::current());
// Creates a directory and its missing parents; a failure fails the check as a setup step.
void make_directories(const std::filesystem::path& path, std::source_location where = std::source_location::current());
// Whether `path` exists; a path that cannot be looked at (a parent that may not be searched) does not.
bool path_exists(const std::filesystem::path& path);

}  // namespace tooling
