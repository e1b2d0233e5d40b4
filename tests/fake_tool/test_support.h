// What the tests that drive the fake tool share: its path, the process-wide setting of its behaviour and a
// private temporary directory per test process (with tests/support: the verdicts, the scoped variables).
#pragma once

#include "tests/fake_tool/fake_protocol.h"
#include "tests/support/process_env.h"
#include "tests/support/test_process.h"
#include "tests/support/verdicts.h"

#include <filesystem>

namespace fake_tool {

// The fake's executable, as CMake places it.
inline constexpr const char* executable = FAKE_MIVO_PATH;

using test_support::private_temp_dir;

}  // namespace fake_tool
