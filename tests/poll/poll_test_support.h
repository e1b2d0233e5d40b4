// What the poll tests share beyond tests/support: the fake tool's mode, and waiting for a file to appear.
#pragma once

#include "platform/thread.h"
#include "tests/fake_tool/fake_protocol.h"
#include "tests/support/verdicts.h"
#include "tests/support/waits.h"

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

// Waits for a scripted child's sign, for at most the tests' bound on a wait (a failure naming the file then).
inline void await_file(const std::filesystem::path& path) {
    test_support::wait_until("the child's sign: " + path.string() + " to appear",
                             [&] { return std::filesystem::exists(path); });
}

}  // namespace poll_test
