// What the poll tests share beyond tests/support: the fake tool's mode, and waiting for a file to appear.
#pragma once

#include "platform/thread.h"
#include "tests/fake_tool/fake_protocol.h"
#include "tests/support/verdicts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace poll_test {

// Selects the fake tool's fault for the children started from now on. Only ever called on the test's main
// thread between checks, while no thread of ours reads the environment.
inline void set_fake_mode(const std::string& mode) {
#ifdef _WIN32
    _putenv_s(fake_tool::mode_variable, mode.c_str());
#else
    setenv(fake_tool::mode_variable, mode.c_str(), 1);
#endif
}

// Waits for a scripted child's sign, for at most a minute: a sign that never comes fails the test there, with
// the file's name, rather than at CTest's time limit with nothing said.
inline void await_file(const std::filesystem::path& path) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "no sign from the child: " << path << " never appeared";
            return;
        }
        platform::sleep_ms(5);
    }
}

}  // namespace poll_test
