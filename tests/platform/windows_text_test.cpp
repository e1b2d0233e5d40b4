#include "platform/windows_text.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wt = platform::windows_text;

namespace {

using test_support::PrintTo;

// ---- Command lines --------------------------------------------------------------------------------------

struct QuotingCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string expected;  // the whole line after "prog "
};

class Quoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(Quoting, WritesTheExpectedCommandLine) {
    const QuotingCase& c = GetParam();
    auto line = wt::build_command_line("prog", c.arguments);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "prog " + c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Quoting,
    ::testing::Values(QuotingCase{"plain word", {"plain"}, "plain"}, QuotingCase{"empty argument", {""}, R"("")"},
                      QuotingCase{"blank", {"a b"}, R"("a b")"}, QuotingCase{"tab", {"a\tb"}, "\"a\tb\""},
                      QuotingCase{"newline", {"a\nb"}, "\"a\nb\""},
                      QuotingCase{"embedded quote", {R"(a"b)"}, R"("a\"b")"},
                      QuotingCase{"lone quote", {R"(")"}, R"("\"")"},
                      QuotingCase{"backslashes not before a quote stay", {R"(C:\dir\file)"}, R"(C:\dir\file)"},
                      QuotingCase{"trailing backslash without blanks stays unquoted", {R"(C:\dir\)"}, R"(C:\dir\)"},
                      QuotingCase{"trailing backslash inside quotes is doubled", {R"(C:\my dir\)"}, R"("C:\my dir\\")"},
                      QuotingCase{"two trailing backslashes inside quotes", {R"(a b\\)"}, R"("a b\\\\")"},
                      QuotingCase{"backslash before a quote", {R"(a\"b)"}, R"("a\\\"b")"},
                      QuotingCase{"two backslashes before a quote", {R"(a\\"b)"}, R"("a\\\\\"b")"},
                      QuotingCase{"backslash then quote at the end", {R"(\")"}, R"("\\\"")"},
                      QuotingCase{"backslash inside quotes not before a quote", {R"(a\b c)"}, R"("a\b c")"},
                      QuotingCase{"several arguments", {"x", "", "y z"}, R"(x "" "y z")"},
                      QuotingCase{"non-ASCII passes through",
                                  {"gr\xC3\xBC\xC3\x9F"
                                   "e"},
                                  "gr\xC3\xBC\xC3\x9F"
                                  "e"}),
    test_support::RowName());

TEST(ProgramName, IsQuotedOnlyForBlanksAndKeepsItsBackslashes) {
    EXPECT_EQ(wt::build_command_line(R"(C:\tools\mivo.exe)", {}), R"(C:\tools\mivo.exe)");
    EXPECT_EQ(wt::build_command_line(R"(C:\Program Files\mivo.exe)", {"a"}), R"("C:\Program Files\mivo.exe" a)");
    // The first word is read without escapes: a backslash before the closing quote must not be doubled.
    EXPECT_EQ(wt::build_command_line(R"(C:\a b\)", {}), R"("C:\a b\")");
    EXPECT_EQ(wt::build_command_line("", {}), R"("")");
}

TEST(ProgramName, WithAQuoteIsRefused) { EXPECT_FALSE(wt::build_command_line(R"(C:\a"b.exe)", {})); }

// The MS C runtime's reading of the arguments after the program name, written from its documented rules:
// blanks separate outside quotes; 2n backslashes before a quote give n and the quote toggles quoting;
// 2n+1 give n and a literal quote; other backslashes are literal; "" inside quotes gives a literal quote.
std::vector<std::string> crt_split(const std::string& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= text.size()) return words;
        std::string word;
        bool quoted = false;
        while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            std::size_t backslashes = 0;
            while (i < text.size() && text[i] == '\\') {
                ++backslashes;
                ++i;
            }
            if (i < text.size() && text[i] == '"') {
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word.push_back('"');
                } else if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
                    word.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                word.append(backslashes, '\\');
                if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) word.push_back(text[i++]);
            }
        }
        words.push_back(word);
    }
}

TEST(Quoting, EveryShortArgumentOfTheTrickyCharactersReadsBackUnchanged) {
    const std::string alphabet = "a \t\"\\";
    std::vector<std::string> arguments{""};
    for (std::size_t length = 1; length <= 5; ++length) {
        std::vector<std::string> longer;
        for (const std::string& prefix : arguments)
            if (prefix.size() == length - 1)
                for (char c : alphabet) longer.push_back(prefix + c);
        arguments.insert(arguments.end(), longer.begin(), longer.end());
    }
    for (const std::string& argument : arguments) {
        // Between two neighbours, so that a quote or backslash that leaks out of the argument shows.
        std::string line;
        wt::append_argument(line, "x");
        line.push_back(' ');
        wt::append_argument(line, argument);
        line.push_back(' ');
        wt::append_argument(line, "y");
        std::vector<std::string> expected{"x", argument, "y"};
        EXPECT_EQ(crt_split(line), expected) << "argument [" << argument << "] written as [" << line << "]";
    }
}

// ---- UTF-8 and UTF-16 -----------------------------------------------------------------------------------

TEST(Utf, ConvertsBothWaysIncludingSurrogatePairs) {
    const std::string utf8 = "a\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80";  // a, u-umlaut, check mark, U+1F600
    const std::u16string utf16 = u"a\u00FC\u2713\xD83D\xDE00";
    EXPECT_EQ(wt::utf8_to_utf16(utf8), utf16);
    EXPECT_EQ(wt::utf16_to_utf8(utf16), utf8);
    EXPECT_EQ(wt::utf8_to_utf16(""), u"");
}

TEST(Utf, RefusesWhatIsNotUtf8) {
    for (const char* bad : {"\xC0\x80",          // overlong NUL
                            "\xE0\x80\xAF",      // overlong slash
                            "\xED\xA0\x80",      // a surrogate
                            "\xF4\x90\x80\x80",  // above U+10FFFF
                            "\xE2\x82",          // cut short
                            "\x80",              // a lone continuation byte
                            "\xFF"}) {
        EXPECT_FALSE(wt::utf8_to_utf16(bad)) << "bytes " << ::testing::PrintToString(std::string(bad));
    }
}

TEST(Utf, LossyDecodingReplacesEachMaximalInvalidSequenceOnce) {
    EXPECT_EQ(wt::utf8_to_utf16_lossy("a\xE2\x82z"), u"a\uFFFDz");
    EXPECT_EQ(wt::utf8_to_utf16_lossy("a\xF0\x9F\x98"), u"a\uFFFD");
    EXPECT_EQ(wt::utf8_to_utf16_lossy("\x80\x80"), u"\uFFFD\uFFFD");
    EXPECT_EQ(wt::utf8_to_utf16_lossy("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
}

TEST(Utf, UnpairedSurrogatesAreRefusedOrReplaced) {
    const std::u16string high_alone = u"a\xD83Dz";
    const std::u16string low_alone = u"\xDE00";
    EXPECT_FALSE(wt::utf16_to_utf8(high_alone));
    EXPECT_FALSE(wt::utf16_to_utf8(low_alone));
    EXPECT_EQ(wt::utf16_to_utf8_lossy(high_alone), "a\xEF\xBF\xBDz");
    EXPECT_EQ(wt::utf16_to_utf8_lossy(low_alone), "\xEF\xBF\xBD");
}

// ---- Environment ----------------------------------------------------------------------------------------

std::vector<std::u16string> merged(std::vector<std::u16string> entries, std::vector<wt::WideEnvChange> changes) {
    auto result = wt::merge_environment(std::move(entries), changes, &wt::compare_names_upper_ordinal);
    EXPECT_TRUE(result);
    return result ? *result : std::vector<std::u16string>{};
}

wt::WideEnvChange set(std::u16string name, std::u16string value) { return {std::move(name), std::move(value)}; }
wt::WideEnvChange removal(std::u16string name) { return {std::move(name), std::nullopt}; }

using Entries = std::vector<std::u16string>;

TEST(EnvMerge, SettingANameReplacesItWhateverItsCase) {
    EXPECT_EQ(merged({u"Path=C:\\old", u"HOME=h"}, {set(u"PATH", u"C:\\new")}), (Entries{u"HOME=h", u"PATH=C:\\new"}));
}

TEST(EnvMerge, RemovalDropsTheNameWhateverItsCase) {
    EXPECT_EQ(merged({u"Foo=1", u"FOO=2", u"bar=3"}, {removal(u"fOo")}), (Entries{u"bar=3"}));
}

TEST(EnvMerge, ALaterChangeToTheSameNameWins) {
    EXPECT_EQ(merged({}, {set(u"X", u"1"), set(u"x", u"2")}), (Entries{u"x=2"}));
    EXPECT_EQ(merged({u"X=0"}, {set(u"x", u"1"), removal(u"X")}), (Entries{}));
    EXPECT_EQ(merged({u"X=0"}, {removal(u"x"), set(u"X", u"1")}), (Entries{u"X=1"}));
}

TEST(EnvMerge, SortsByUpperCasedNames) {
    // Upper-cased, '_' (0x5F) follows every letter; lower-cased it would come before 'b'.
    EXPECT_EQ(merged({u"b=1", u"_a=2", u"A=3", u"=C:=C:\\x"}, {}), (Entries{u"=C:=C:\\x", u"A=3", u"b=1", u"_a=2"}));
    // A name that is a prefix of another comes first, whatever follows it in the entry.
    EXPECT_EQ(merged({u"AB=1", u"A=2"}, {}), (Entries{u"A=2", u"AB=1"}));
}

TEST(EnvMerge, KeepsHiddenDriveEntriesAndValuesWithEquals) {
    EXPECT_EQ(merged({u"=C:=C:\\dir"}, {set(u"K", u"a=b")}), (Entries{u"=C:=C:\\dir", u"K=a=b"}));
    EXPECT_EQ(merged({u"=C:=C:\\dir", u"C=1"}, {removal(u"c")}), (Entries{u"=C:=C:\\dir"}));
}

TEST(EnvMerge, UsesTheGivenOrder) {
    auto case_sensitive = [](std::u16string_view a, std::u16string_view b) { return a.compare(b); };
    auto result = wt::merge_environment({u"Path=1"}, {set(u"PATH", u"2")}, case_sensitive);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Entries{u"PATH=2", u"Path=1"}));
}

TEST(EnvMerge, RefusesChangesThatCannotBeWrittenIntoABlock) {
    const std::u16string with_nul(u"a\0b", 3);
    for (const wt::WideEnvChange& bad : {set(u"", u"v"), set(u"A=B", u"v"), set(with_nul, u"v"), set(u"A", with_nul)}) {
        EXPECT_FALSE(wt::merge_environment({}, {bad}, &wt::compare_names_upper_ordinal));
    }
}

TEST(EnvMerge, NameOfAnEntry) {
    EXPECT_EQ(wt::entry_name(u"A=b=c"), u"A");
    EXPECT_EQ(wt::entry_name(u"=C:=C:\\x"), u"=C:");
    EXPECT_EQ(wt::entry_name(u"NOEQUALS"), u"NOEQUALS");
}

TEST(EnvBlock, EndsEachEntryAndTheBlockWithNul) {
    EXPECT_EQ(wt::environment_block({u"A=1", u"B=2"}), std::u16string(u"A=1\0B=2\0\0", 9));
    EXPECT_EQ(wt::environment_block({}), std::u16string(u"\0\0", 2));
}

}  // namespace
