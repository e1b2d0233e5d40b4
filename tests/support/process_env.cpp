/*
 * Picks out directory entries by the shape of their names, and changes an environment variable for
 * a scope.
 */
#include "tests/support/process_env.h"

#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

bool is_home_name(const std::string& name) {
    static const std::regex pattern(R"(\.tmp[A-Za-z0-9]{6})");
    // The whole name must match: ".tmpAb12Z9" passes, ".tmpAb12Z90" does not.
    return std::regex_match(name, pattern);
}

std::vector<std::string> homes_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (is_home_name(name)) names.push_back(name);
    }
    return names;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before the change, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    // A variable that was unset before is removed again, not left empty.
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace test_support
