// The main of test binaries that run the tool in-process and need nothing more of their own: the process is
// prepared as the suite prepares itself, so a tool that leaves its input unread cannot end the test binary.
#include "platform/this_process.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    platform::prepare_process();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
