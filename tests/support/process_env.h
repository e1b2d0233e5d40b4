// The homes a test process's checks left, and variables changed for a scope (POSIX hosts).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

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
