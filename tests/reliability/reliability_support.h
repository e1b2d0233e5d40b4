// What the reliability tests share: a short bound on every wait for the tool, a private temporary directory,
// a mark in the environment by which every process this test process starts (and whatever those start) is
// told from everyone else's, and the searches for what a run has left behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reliability {

// The bound set for this whole test process, before any thread starts, and the text a bounded wait ends with.
inline constexpr const char* bound_seconds = "3";
inline constexpr const char* timed_out = ": timed out after 3 s";

// The variable whose value marks this test process's descendants; each test process has its own value.
inline constexpr const char* owner_variable = "NATIVE_MIVO_RELIABILITY_OWNER";
std::string owner_mark();

// The directory TMPDIR names for this test process.
const std::filesystem::path& private_temp_dir();
// A new empty directory inside it, for one test's run.
std::filesystem::path fresh_dir(const std::string& stem);

// Entries of `dir` named like a home: ".tmp" and six of A-Z a-z 0-9.
std::vector<std::string> homes_in(const std::filesystem::path& dir);

// Processes still running (not zombies) that carry `mark` (by default this process's), other than this
// process: one line each, "PID CMDLINE". Waits a moment for processes that are being ended to go, so that only
// real leftovers are reported; a leftover lives far longer than that.
std::vector<std::string> leftover_processes(const std::string& mark = owner_mark());
// The same, at once, without waiting.
std::vector<std::string> marked_processes_now(const std::string& mark = owner_mark());

// Sets (or, with nullopt, removes) a variable of this process for the scope. Only on the main thread, between
// runs, while no other thread of ours reads the environment.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// The failure message a check raised, or nullopt when it passed.
std::optional<std::string> failure_of(void (*check)());

}  // namespace reliability
