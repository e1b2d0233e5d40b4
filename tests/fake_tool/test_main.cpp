// The main of every test binary that drives the fake tool.
#include "tests/fake_tool/test_support.h"

#include "platform/this_process.h"
#include "tests/support/process_env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace fake_tool {

namespace {
std::filesystem::path g_private_temp_dir;
}

const std::filesystem::path& private_temp_dir() { return g_private_temp_dir; }

}  // namespace fake_tool

int main(int argc, char** argv) {
    // As the suite does before any thread starts: a tool that leaves its input unread must not end us.
    platform::prepare_process();
    ::testing::InitGoogleTest(&argc, argv);

    // Homes go into a directory of this process alone, so a test can see exactly what its checks left.
    fake_tool::g_private_temp_dir = test_support::make_private_temp_dir("native_mivo_tests");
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
