// The exact shapes of the failure messages, and the source location each failure carries: the line of the
// expectation that did not hold, in a file named relative to the source tree.
#include "tooling/expect.h"
#include "tooling/tool_runner.h"

#include "tests/fake_tool/test_support.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

using test_support::PrintTo;

using namespace tooling;

// One row: a single expectation and what must come of it. The line is compared only where a
// message is given, so in rows that hold it has no effect.
struct ShapeCase {
    const char* name;
    // Counted from the row's first line: a row whose lambda stands on the next line gives __LINE__
    // + 1, so rewrapping a row means changing this too.
    unsigned line;  // the line of the expectation inside `act`
    // Kept as a callable so that the expectation is evaluated inside failure_of, not while the
    // table is being built, where its exception would have no handler.
    std::function<void()> act;
    // Compared whole, line breaks included: in eq_texts the right value "a\nb" is printed raw, so
    // its "b" starts a line of its own without indentation.
    std::optional<std::string> message;  // nullopt: the expectation holds
};

class MessageShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Runs the row's expectation through failure_of, which catches CheckFailure alone: an exception of
// another type ends the test as GoogleTest's own failure.
TEST_P(MessageShapeTest, FailsWithExactlyThisMessageAtTheExpectationsLine) {
    const ShapeCase& c = GetParam();
    auto failure = test_support::failure_of(c.act);
    if (!c.message) {
        // The streamed text is evaluated only when the expectation fails, which is when there is a
        // failure to dereference.
        EXPECT_FALSE(failure) << failure->message();
        return;
    }
    // Fatal, because the lines below dereference the failure.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), *c.message);
    // The inherited-style accessor must give the full text as well, compared by characters and not
    // by pointer.
    EXPECT_STREQ(failure->what(), c.message->c_str());
    // The location must be that of the call in the row; one taken inside the expectation's own
    // body would name another line.
    EXPECT_EQ(failure->where().line(), c.line);
    // Depends on the build giving source paths relative to the tree, and has to follow this file
    // if it is moved or renamed.
    EXPECT_STREQ(failure->where().file_name(), "tests/tooling/expect_test.cpp");
}

// Each row names the line of its expectation: __LINE__ where the lambda stands on the row's first line.
// The rows stand outside any macro: inside a macro's arguments every token has the macro's own line.
const ShapeCase shape_cases[] = {
    ShapeCase{"eq_with_message", __LINE__, [] { expect_eq(1, 0, "setup should exit 0"); },
              "assertion `left == right` failed: setup should exit 0\n  left: 1\n right: 0"},
    ShapeCase{"eq_actual_left_expected_right", __LINE__, [] { expect_eq(2, 0, "stop --all should exit 0"); },
              "assertion `left == right` failed: stop --all should exit 0\n  left: 2\n right: 0"},
    ShapeCase{"eq_negative_code", __LINE__, [] { expect_eq(-1, 1, "reboot without id should exit 1"); },
              "assertion `left == right` failed: reboot without id should exit 1\n  left: -1\n right: 1"},
    ShapeCase{"eq_without_message", __LINE__, [] { expect_eq(2, 1); },
              "assertion `left == right` failed\n  left: 2\n right: 1"},
    ShapeCase{"eq_texts", __LINE__, [] { expect_eq(std::string("a b"), std::string("a\nb"), "texts"); },
              "assertion `left == right` failed: texts\n  left: a b\n right: a\nb"},
    ShapeCase{"eq_holds", __LINE__, [] { expect_eq(0, 0, "never shown"); }, std::nullopt},
    ShapeCase{"contains_fills_whole_text_verbatim", __LINE__ + 1,
              [] { expect_contains("  line {}\r\n\tend\n", "READY:x", "want READY, got: {}"); },
              "want READY, got:   line {}\r\n\tend\n"},
    ShapeCase{"contains_is_case_sensitive", __LINE__, [] { expect_contains("usage: x", "Usage:", "got: {}"); },
              "got: usage: x"},
    ShapeCase{"contains_empty_text", __LINE__, [] { expect_contains("", "SENT:a", "got: {}"); }, "got: "},
    ShapeCase{"contains_holds_anywhere", __LINE__, [] { expect_contains("xxSENT:ayy", "SENT:a", "got: {}"); },
              std::nullopt},
    ShapeCase{"contains_empty_marker_holds", __LINE__, [] { expect_contains("", "", "got: {}"); }, std::nullopt},
    ShapeCase{"contains_message_without_placeholder", __LINE__, [] { expect_contains("x", "y", "no output shown"); },
              "no output shown"},
    ShapeCase{"not_contains", __LINE__, [] { expect_not_contains("Usage: mivo\n", "Usage:", "usage, got: {}"); },
              "usage, got: Usage: mivo\n"},
    ShapeCase{"not_contains_holds", __LINE__, [] { expect_not_contains("usage:", "Usage:", "got: {}"); }, std::nullopt},
    ShapeCase{"that_uses_message_as_given", __LINE__ + 1,
              [] { expect_that(false, "list empty stdout should be empty"); }, "list empty stdout should be empty"},
    ShapeCase{"that_holds", __LINE__, [] { expect_that(true, "never shown"); }, std::nullopt},
    ShapeCase{"true_without_message", __LINE__, [] { expect_true(false, R"(p.join("a").exists())"); },
              R"(assertion failed: p.join("a").exists())"},
    ShapeCase{"failed_step", __LINE__, [] { fail_step("waiting for poll failed", "Interrupted system call"); },
              "waiting for poll failed: Interrupted system call"},
    ShapeCase{"run_start", __LINE__ + 1,
              [] { (void)RunOutcome::failure("No such file or directory").expect_started("failed to run mivo list"); },
              "failed to run mivo list: No such file or directory"},
};

// GoogleTest accepts only unique instance names made of letters, digits and underscores, which
// limits what a row can be called.
INSTANTIATE_TEST_SUITE_P(Expect, MessageShapeTest, ::testing::ValuesIn(shape_cases), test_support::RowName());

// This expectation takes no message from its caller, so the test fixes only how the text ends.
TEST(RunOutcomeTest, PreparingRunWithoutStartMessageCarriesTheError) {
    auto failure =
        test_support::failure_of([] { RunOutcome::failure("Permission denied").expect_preparing_run_started(); });
    ASSERT_TRUE(failure);
    // The separator is part of what is checked: the error has to follow a colon and a space, after
    // whatever wording comes first.
    EXPECT_TRUE(failure->message().ends_with(": Permission denied")) << failure->message();
}

}  // namespace
