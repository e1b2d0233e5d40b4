// Lossy UTF-8 decoding: each maximal invalid subsequence becomes one U+FFFD (the Unicode Standard's
// recommended practice), valid sequences pass unchanged.
#include "tooling/utf8.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using test_support::PrintTo;

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string text;
};

std::string rep(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += R;
    return out;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReplacesEachMaximalInvalidSubsequenceOnce) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(tooling::decode_utf8_lossy(c.bytes), c.text);
    // Well-formed exactly when decoding changes nothing.
    EXPECT_EQ(tooling::is_valid_utf8(c.bytes), c.bytes == c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Utf8, DecodeTest,
    ::testing::Values(
        DecodeCase{"empty", "", ""}, DecodeCase{"ascii_with_nul", std::string("a\0b\n", 4), std::string("a\0b\n", 4)},
        DecodeCase{"valid_two_byte", "\xC3\xA9", "\xC3\xA9"},
        DecodeCase{"valid_three_byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        DecodeCase{"valid_four_byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        DecodeCase{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        DecodeCase{"last_before_surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        DecodeCase{"first_after_surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        DecodeCase{"truncated_two_byte_at_end", "ab\xC3", std::string("ab") + R},
        DecodeCase{"truncated_three_byte_at_end", "\xE2\x82", rep(1)},
        DecodeCase{"truncated_three_byte_before_ascii",
                   "\xE2\x82"
                   "A",
                   rep(1) + "A"},
        DecodeCase{"truncated_four_byte_at_end", "\xF0\x9F\x98", rep(1)},
        DecodeCase{"truncated_four_byte_before_ascii",
                   "\xF0\x9F\x98"
                   "A",
                   rep(1) + "A"},
        DecodeCase{"truncated_then_valid", "\xE2\x82\xC3\xA9", rep(1) + "\xC3\xA9"},
        DecodeCase{"overlong_three_byte", "\xE0\x80\x80", rep(3)},
        DecodeCase{"overlong_two_byte_c0", "\xC0\xAF", rep(2)}, DecodeCase{"overlong_two_byte_c1", "\xC1\xBF", rep(2)},
        DecodeCase{"overlong_four_byte", "\xF0\x80\x80\x80", rep(4)}, DecodeCase{"surrogate", "\xED\xA0\x80", rep(3)},
        DecodeCase{"truncated_surrogate", "\xED\xA0", rep(2)},
        DecodeCase{"above_highest_code_point", "\xF4\x90\x80\x80", rep(4)},
        DecodeCase{"f5_lead", "\xF5\x80\x80\x80", rep(4)}, DecodeCase{"fe_ff", "\xFE\xFF", rep(2)},
        DecodeCase{"lone_continuation", "a\x80z", std::string("a") + R + "z"},
        DecodeCase{"two_continuations", "\x80\xBF", rep(2)},
        DecodeCase{"marker_next_to_invalid_bytes", "\xFFREADY:testid\xC0", std::string(R) + "READY:testid" + R},
        // The Unicode Standard's own example of the practice.
        DecodeCase{"unicode_standard_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   std::string("a") + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"}),
    test_support::RowName());

}  // namespace
