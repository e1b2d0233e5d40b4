// What the tests that drive the fake tool share: its path, the process-wide setting of its behaviour, a
// private temporary directory per test process, and catching a check's verdict.
#pragma once

#include "tests/fake_tool/fake_protocol.h"
#include "tooling/expect.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake_tool {

// The fake's executable, as CMake places it.
inline constexpr const char* executable = FAKE_MIVO_PATH;

// The private directory that TMPDIR names for this test process (made by the shared main), so that homes
// left behind by a check can be told from those of other processes.
const std::filesystem::path& private_temp_dir();

// Entries of `dir` named like a home: ".tmp" and six of A-Z a-z 0-9.
std::vector<std::string> home_like_entries(const std::filesystem::path& dir);
bool is_home_name(const std::string& name);

// Sets (or, with nullopt, removes) a variable of this process for the scope, then restores it. The
// environment is changed only between runs, on the main thread, while no other thread runs.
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

// The failure a check raised, or nullopt when it passed.
std::optional<tooling::CheckFailure> failure_of(const std::function<void()>& check);

}  // namespace fake_tool
