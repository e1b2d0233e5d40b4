// The main of every test binary. What one binary needs beyond this (a bound of its own, a mark on its
// children) it adds as a GoogleTest environment, which runs after this preparation and before its tests.
#include "tests/support/test_process.h"

#include "platform/env.h"
#include "platform/temp_dir.h"
#include "platform/this_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace test_support {

namespace {

std::filesystem::path g_private_temp_dir;

// Both copies of the environment: the one children are given and the C runtime's (on Windows they differ).
void unset_variable(const std::string& name) {
#ifdef _WIN32
    std::wstring wide(name.begin(), name.end());  // the names cleared are ASCII
    ::SetEnvironmentVariableW(wide.c_str(), nullptr);
    ::_wputenv_s(wide.c_str(), L"");
#else
    ::unsetenv(name.c_str());
#endif
}

void set_variable(const std::string& name, const std::filesystem::path& value) {
#ifdef _WIN32
    std::wstring wide(name.begin(), name.end());
    ::SetEnvironmentVariableW(wide.c_str(), value.c_str());
    ::_wputenv_s(wide.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void clear_environment() {
    std::vector<std::string> names;
    for (const std::string& entry : platform::environment_entries()) {
        // On Windows the hidden per-drive entries ("=C:=C:\\dir") start with '='.
        std::string name = entry.substr(0, entry.find('=', 1));
        if (cleared_before_tests(name)) names.push_back(name);
    }
    for (const std::string& name : names) unset_variable(name);
}

std::filesystem::path make_private_temp_dir() {
    std::error_code ec;
    const std::filesystem::path base = platform::system_temp_directory(ec);
    if (ec) throw std::system_error(ec, "no temporary directory for the tests: " + base.string());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t random = platform::secure_random_u64(ec);
        if (ec) throw std::system_error(ec, "no random name for the tests' temporary directory");
        std::filesystem::path dir = base / ("native_mivo_tests." + std::to_string(random % 1000000000));
        platform::create_private_directory(dir, ec);
        if (!ec) return dir;
        if (!platform::name_taken(ec)) throw std::system_error(ec, "cannot create " + dir.string());
    }
    throw std::runtime_error("every name tried for the tests' temporary directory in " + base.string() + " was taken");
}

void point_temp_variables_at(const std::filesystem::path& dir) {
#ifdef _WIN32
    const std::array<const char*, 2> variables{"TMP", "TEMP"};
#else
    const std::array<const char*, 1> variables{"TMPDIR"};
#endif
    for (const char* name : variables) set_variable(name, dir);
}

// Removes the directory when main returns, whatever the tests left in it.
struct RemovedAtEnd {
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(g_private_temp_dir, ignored);
    }
};

}  // namespace

const std::filesystem::path& private_temp_dir() { return g_private_temp_dir; }

bool cleared_before_tests(std::string_view name) {
    if (name.starts_with("NATIVE_MIVO_TESTING_")) return false;
    return name.starts_with("NATIVE_MIVO_") || name.starts_with("FAKE_MIVO_") || name == "MIVO_SESSION_ID" ||
           name == "ULM_HOME" || name == "NO_COLOR";
}

}  // namespace test_support

int main(int argc, char** argv) {
    // As the suite does before any thread starts: a tool that leaves its input unread must not end us.
    platform::prepare_process();
    test_support::clear_environment();
    ::testing::InitGoogleTest(&argc, argv);
    test_support::g_private_temp_dir = test_support::make_private_temp_dir();
    test_support::RemovedAtEnd removed;
    test_support::point_temp_variables_at(test_support::g_private_temp_dir);
    return RUN_ALL_TESTS();
}
