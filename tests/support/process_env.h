// The environment a test process that runs checks sets up for itself (POSIX hosts): a private temporary
// directory, so that a test can see exactly which homes its checks left, and variables changed for a scope.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Makes a new directory "STEM.XXXXXX" in the system's temporary directory and points TMPDIR at it. Call from
// main, before any thread starts; throws std::runtime_error when the directory cannot be made.
std::filesystem::path make_private_temp_dir(const std::string& stem);

// Whether `name` is named like a home: ".tmp" and six of A-Z a-z 0-9.
bool is_home_name(const std::string& name);
// The entries of `dir` named like a home.
std::vector<std::string> homes_in(const std::filesystem::path& dir);

// Sets (or, with nullopt, removes) a variable of this process for the scope, then restores it. Only on the
// main thread, between runs, while no other thread of ours reads the environment.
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

}  // namespace test_support
