// The main of every test binary that drives the fake tool.
#include "tests/fake_tool/test_support.h"

#include "platform/this_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace fake_tool {

namespace {
std::filesystem::path g_private_temp_dir;
}

const std::filesystem::path& private_temp_dir() { return g_private_temp_dir; }

bool is_home_name(const std::string& name) {
    static const std::regex pattern(R"(\.tmp[A-Za-z0-9]{6})");
    return std::regex_match(name, pattern);
}

std::vector<std::string> home_like_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (is_home_name(name)) names.push_back(name);
    }
    return names;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::optional<tooling::CheckFailure> failure_of(const std::function<void()>& check) {
    try {
        check();
    } catch (const tooling::CheckFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

}  // namespace fake_tool

int main(int argc, char** argv) {
    // As the suite does before any thread starts: a tool that leaves its input unread must not end us.
    platform::prepare_process();
    ::testing::InitGoogleTest(&argc, argv);

    // Homes go into a directory of this process alone, so a test can see exactly what its checks left.
    std::string pattern = (std::filesystem::temp_directory_path() / "native_mivo_tests.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create the tests' temp directory");
    fake_tool::g_private_temp_dir = pattern;
    ::setenv("TMPDIR", pattern.c_str(), 1);
    // Verdicts must not depend on the session these tests happen to run in, nor on leftover fake settings.
    for (const char* name : {"MIVO_SESSION_ID", fake_tool::mode_variable, fake_tool::log_variable,
                             fake_tool::elsewhere_variable, fake_tool::vanish_after_variable}) {
        ::unsetenv(name);
    }

    int status = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(fake_tool::g_private_temp_dir, ignored);
    return status;
}
