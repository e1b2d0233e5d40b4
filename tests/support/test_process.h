// The process every test binary runs in, as its one main (tests/support/test_main.cpp) prepares it before any
// test and any thread: as the suite prepares itself, with a temporary directory of its own, and without the
// variables through which a developer's shell could change a verdict.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

// The directory that TMPDIR (on Windows TMP and TEMP) names for this process, removed when it ends, so that a
// test can see exactly which homes its checks left, whatever runs beside it.
const std::filesystem::path& private_temp_dir();

// Whether the main removes `name` from the environment before any test: every variable of the suite
// (NATIVE_MIVO_*) but the tests' own, which their CTest entries set for them (NATIVE_MIVO_TESTING_*: no
// variable of the suite is named so), those of the fake tool (FAKE_MIVO_*), the tool's own (MIVO_SESSION_ID,
// ULM_HOME), and NO_COLOR.
bool cleared_before_tests(std::string_view name);

}  // namespace test_support
