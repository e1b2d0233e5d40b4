// A failure that escapes every handler of the harness, on any thread, ends the run as a failed run with one
// error line, never as an abort.
#include "suite/harness/harness.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <thread>

namespace {

using test_support::PrintTo;

struct Escape {
    const char* name;
    void (*raise)();
    const char* line;  // what standard error must show
};

class EscapedFailure : public testing::TestWithParam<Escape> {};

TEST_P(EscapedFailure, EndsWithTheErrorLineAndStatus101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            suite::end_escaped_failures_as_errors();
            std::thread(GetParam().raise).join();
        },
        testing::ExitedWithCode(101), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, EscapedFailure,
    testing::Values(Escape{"OutOfMemory", [] { throw std::bad_alloc(); }, "^error: std::bad_alloc\n$"},
                    Escape{"AnyError", [] { throw std::runtime_error("the watcher failed"); },
                           "^error: the watcher failed\n$"},
                    Escape{"NotAnException", [] { throw 42; }, "^error: the harness ended abnormally\n$"}),
    test_support::RowName());

}  // namespace
