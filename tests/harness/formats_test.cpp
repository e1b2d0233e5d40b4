// The machine-readable formats: every json line is one RFC 8259 object, and the junit document is
// well-formed and valid against the JUnit schema CI servers read, whatever bytes a check printed.
#include "harness_fixture.h"

#include "suite/harness/capture.h"
#include "suite/harness/escape.h"
#include "tooling/expect.h"
#include "tooling/tool_contract.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

namespace harness_test {
namespace {

using suite::integration_check;
using Env = std::map<std::string, std::string>;
// Each harness run in these tests starts from a copy of this environment and passes
// -Zunstable-options with it. A test that needs another variable adds it to its own copy, so
// nothing leaks into the next test.
const Env unlocked{{"NATIVE_MIVO_UNSTABLE", ""}};

// A strict reader for the flat objects the json format writes: string values come back unescaped, other
// values as their text. Anything that is not valid JSON fails the parse.
struct FlatJson {
    // Values lose their JSON type here: the number 3 and the string "3" both arrive as the text 3,
    // so a comparison on fields checks the text and not whether it was quoted. Being a map, it
    // also ignores the order in which the keys were written.
    std::map<std::string, std::string> fields;
    // Empty means the whole line parsed. After a failure, fields still holds the pairs read before
    // the bad spot, so check this first when the line itself is in doubt.
    std::string error;
};

// A recursive-descent reader with one cursor, at_, that only moves forward. Each helper starts at
// the cursor and leaves it just past what it consumed; a mismatch throws, and object() turns the
// exception into the error text. A Reader is good for one object, since nothing resets the cursor.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    FlatJson object() {
        FlatJson out;
        try {
            space();
            expect('{');
            space();
            // An empty object skips the loop. Once inside, a comma always leads back to string(),
            // which demands a quote, so a trailing comma as in {"a":1,} fails at the closing
            // brace.
            if (peek() != '}') {
                for (;;) {
                    space();
                    std::string key = string();
                    space();
                    expect(':');
                    space();
                    // Only strings and scalars are accepted as values. A nested object or array
                    // falls to scalar(), which throws "bad value", and that is what keeps the
                    // format flat.
                    std::string value = peek() == '"' ? string() : scalar();
                    // RFC 8259 merely discourages repeated names, but here a repeat is an error:
                    // emplace keeps the first value and reports false, so a field written twice
                    // cannot hide behind the map.
                    if (!out.fields.emplace(key, value).second) throw std::runtime_error("duplicate key " + key);
                    space();
                    if (peek() == ',') {
                        ++at_;
                        continue;
                    }
                    break;
                }
            }
            expect('}');
            space();
            // A second object or stray text on the same line is rejected here, which holds the
            // writer to one object per line.
            if (at_ != text_.size()) throw std::runtime_error("text after the object");
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        return out;
    }

private:
    // The end of the text reads as NUL, which matches no character the grammar expects, so callers
    // can look ahead without a bounds check of their own.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    void expect(char c) {
        if (peek() != c) throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(at_));
        ++at_;
    }
    void space() {
        while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') ++at_;
    }
    std::string scalar() {
        std::size_t start = at_;
        // Just the prefix is matched. In "trueish" the word ends after "true", and the caller then
        // fails on the "i" where it wants a comma or a closing brace.
        for (const char* word : {"true", "false", "null"}) {
            if (text_.substr(at_).starts_with(word)) {
                at_ += std::string_view(word).size();
                return word;
            }
        }
        if (peek() == '-') ++at_;
        // A leading zero stands alone, as JSON requires: for 01 the scalar is "0" and the leftover
        // 1 makes the caller's expect('}') throw.
        if (peek() == '0') ++at_;
        else if (peek() >= '1' && peek() <= '9')
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
        else throw std::runtime_error("bad value at " + std::to_string(start));
        if (peek() == '.') {
            ++at_;
            if (!std::isdigit(static_cast<unsigned char>(peek()))) throw std::runtime_error("bad fraction");
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++at_;
        }
        return std::string(text_.substr(start, at_ - start));
    }
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) throw std::runtime_error("unterminated string");
            // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative
            // there and be taken for a raw control character by the test below.
            auto c = static_cast<unsigned char>(text_[at_++]);
            if (c == '"') return out;
            if (c < 0x20) throw std::runtime_error("raw control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            char e = text_[at_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16);
                at_ += 4;
                if (code >= 0x80) throw std::runtime_error("this reader only expects \\u for controls");
                out += static_cast<char>(code);
                break;
            }
            default: throw std::runtime_error("bad escape");
            }
        }
    }

    // Borrowed, not copied: the text must outlive the Reader.
    std::string_view text_;
    std::size_t at_ = 0;
};

// The result owns its strings, so passing an element of a temporary vector, as in
// parse(lines_of(bench.out).at(2)), leaves nothing dangling.
FlatJson parse(std::string_view line) { return Reader(line).object(); }

// One sample of each kind of trouble: control characters, a byte that is not UTF-8, markup,
// quotes, and a tab and carriage return, which XML treats differently from the other controls. The
// expected texts below spell these bytes out again, so a change here must be repeated there.
const std::string noisy_output = "esc \x1b[31m red \x01 bell\x07 bad \xff utf8 & <tag> \"quoted\" tab\t cr\r end\n";
// The last three bytes are U+FFFE. They are valid UTF-8, so the json message keeps them, but XML
// 1.0 forbids the character, so the junit message shows U+FFFD instead.
const std::string noisy_message = "expected <a & b> \"x\"\nsecond line \x02 and \xef\xbf\xbe";
void passes() {}
void talks() { suite::check_output("talking\n"); }
void fails_noisily() {
    suite::check_output(noisy_output);
    tooling::fail(noisy_message);
}
// The json and junit expectations below rely on this order, and on two passes and one failure.
constexpr std::array noisy = {
    integration_check("alpha_passes", 1, passes),
    integration_check("beta_talks", 2, talks),
    integration_check("gamma_fails_noisily", 3, fails_noisily),
};

TEST(Json, OneObjectPerEventInOrder) {
    RunSetup setup;
    setup.env = unlocked;
    // One thread keeps each started event right before its own result, so the indexes below are
    // fixed: the suite start at 0, alpha at 1 and 2, beta at 3 and 4, gamma at 5 and 6, the suite
    // end at 7.
    HarnessRun result = run(noisy, {"-Zunstable-options", "--format", "json", "--test-threads", "1"}, setup);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "");
    auto lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 8u) << result.out;
    std::vector<FlatJson> events;
    for (const auto& line : lines) {
        events.push_back(parse(line));
        // An assertion, not an expectation: the at() calls below would throw on a line that did
        // not parse.
        ASSERT_EQ(events.back().error, "") << line;
    }
    using Fields = std::map<std::string, std::string>;
    EXPECT_EQ(events[0].fields, (Fields{{"type", "suite"},
                                        {"event", "started"},
                                        {"test_count", "3"},
                                        {"tool_path", std::string(tooling::tool_path)}}));
    EXPECT_EQ(events[1].fields, (Fields{{"type", "test"}, {"event", "started"}, {"name", "alpha_passes"}}));
    EXPECT_EQ(events[2].fields.at("event"), "ok");
    EXPECT_EQ(events[2].fields.at("name"), "alpha_passes");
    EXPECT_TRUE(events[2].fields.contains("exec_time"));
    EXPECT_FALSE(events[2].fields.contains("stdout"));
    EXPECT_EQ(events[4].fields.at("name"), "beta_talks");
    EXPECT_FALSE(events[4].fields.contains("stdout")) << "a passing check's output only with --show-output";
    const auto& failed = events[6].fields;
    EXPECT_EQ(failed.at("event"), "failed");
    EXPECT_EQ(failed.at("name"), "gamma_fails_noisily");
    EXPECT_EQ(failed.at("message"), "expected <a & b> \"x\"\nsecond line \x02 and \xef\xbf\xbe");
    // Control characters come back unchanged through their escapes, but the byte 0xff has no JSON
    // form and arrives as U+FFFD. The captured output is followed by a blank line and the failure
    // report; the comparison stops at the parenthesis, leaving the rest unpinned.
    EXPECT_TRUE(
        failed.at("stdout").starts_with("esc \x1b[31m red \x01 bell\x07 bad \xef\xbf\xbd utf8 & <tag> \"quoted\" "
                                        "tab\t cr\r end\n\nthread 'gamma_fails_noisily' ("))
        << failed.at("stdout");
    // A copy, so that the time, which differs from run to run, can be checked for presence and
    // dropped before the exact comparison.
    auto end = events[7].fields;
    EXPECT_TRUE(end.contains("exec_time"));
    end.erase("exec_time");
    EXPECT_EQ(end, (Fields{{"type", "suite"},
                           {"event", "failed"},
                           {"passed", "2"},
                           {"failed", "1"},
                           {"ignored", "0"},
                           {"measured", "0"},
                           {"filtered_out", "0"}}));
}

TEST(Json, ShowOutputShuffleIgnoredAndTimeLimit) {
    RunSetup setup;
    setup.env = unlocked;
    // This takes effect in the last run of the test, where --ensure-time turns beta_talks, whose
    // body passes, into a failure with a reason.
    setup.env["NATIVE_MIVO_TIME_INTEGRATION"] = "0,0";
    HarnessRun shown =
        run(noisy, {"-Zunstable-options", "--format=json", "--show-output", "--shuffle-seed", "3", "beta"}, setup);
    auto lines = lines_of(shown.out);
    // The filter leaves one check: suite start, test start, result, suite end.
    ASSERT_EQ(lines.size(), 4u) << shown.out;
    EXPECT_EQ(parse(lines[0]).fields.at("shuffle_seed"), "3");
    EXPECT_EQ(parse(lines[0]).fields.at("tool_path"), tooling::tool_path);
    EXPECT_EQ(parse(lines[2]).fields.at("stdout"), "talking\n");
    HarnessRun bench = run(noisy, {"-Zunstable-options", "--format", "json", "--bench", "alpha"}, setup);
    auto ignored = parse(lines_of(bench.out).at(2));
    // The exact comparison also proves that an ignored check carries no exec_time.
    EXPECT_EQ(ignored.fields,
              (std::map<std::string, std::string>{{"type", "test"}, {"name", "alpha_passes"}, {"event", "ignored"}}));
    HarnessRun timed =
        run(noisy, {"-Zunstable-options", "--format", "json", "--ensure-time", "--exact", "beta_talks"}, setup);
    auto over = parse(lines_of(timed.out).at(2));
    EXPECT_EQ(over.fields.at("event"), "failed");
    EXPECT_EQ(over.fields.at("reason"), "time limit exceeded");
}

TEST(Json, ListingDescribesEveryCheck) {
    RunSetup setup;
    setup.env = unlocked;
    HarnessRun result = run(fake_suite(), {"-Zunstable-options", "--format", "json", "--list"}, setup);
    EXPECT_EQ(result.status, 0);
    auto lines = lines_of(result.out);
    const std::size_t total = fake_suite().size();
    // One line per check, between the discovery line and the completed line.
    ASSERT_EQ(lines.size(), total + 2);
    using Fields = std::map<std::string, std::string>;
    EXPECT_EQ(parse(lines[0]).fields, (Fields{{"type", "suite"}, {"event", "discovery"}}));
    std::size_t setup_line = 0;
    for (std::size_t i = 1; i <= total; ++i) {
        auto object = parse(lines[i]);
        ASSERT_EQ(object.error, "") << lines[i];
        EXPECT_EQ(object.fields.at("name"), fake_suite()[i - 1].name);
        if (object.fields.at("name") == "native_setup") setup_line = i;
    }
    ASSERT_NE(setup_line, 0u);
    // The source path holds a single backslash once read back, so this also covers escaping in a
    // field other than a name or message. The end column is 12 past the start, the length of
    // native_setup.
    EXPECT_EQ(parse(lines[setup_line]).fields, (Fields{{"type", "test"},
                                                       {"event", "discovered"},
                                                       {"name", "native_setup"},
                                                       {"ignore", "false"},
                                                       {"ignore_message", ""},
                                                       {"source_path", "tests\\native_mivo"},
                                                       {"start_line", "80"},
                                                       {"start_col", "4"},
                                                       {"end_line", "80"},
                                                       {"end_col", "16"}}));
    EXPECT_EQ(parse(lines[total + 1]).fields, (Fields{{"type", "suite"},
                                                      {"event", "completed"},
                                                      {"tests", std::to_string(total)},
                                                      {"benchmarks", "0"},
                                                      {"total", std::to_string(total)},
                                                      {"ignored", "0"}}));
}

TEST(Json, EscapingFollowsRfc8259) {
    struct Row {
        std::string bytes;
        std::string literal;
    };
    // The row with \x00 passes its length, since a C string would end at the NUL. The slash and
    // 0x7f need no escape and stay raw, and two bad bytes in a row give two replacement
    // characters, not one.
    const Row rows[] = {
        {"plain", "\"plain\""},
        {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad \xff\xfe", "\"bad \xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const Row& row : rows) EXPECT_EQ(suite::json_string(row.bytes), row.literal) << row.literal;
}

TEST(Xml, EscapingKeepsTheDocumentWellFormed) {
    struct Row {
        std::string bytes;
        bool attribute;
        std::string text;
    };
    // Parsers turn a raw newline or tab in an attribute into a space, so those become character
    // references there but stay raw in element text. A carriage return is a reference in both,
    // because line-end handling would otherwise change it to a newline. For a control picture the
    // last byte is 0x80 plus the code: ESC, 0x1b, gives 0x9b.
    const Row rows[] = {
        {"a<b>&c", false, "a&lt;b&gt;&amp;c"},
        {"\"q\" 'a'", true, "&quot;q&quot; 'a'"},
        {"\"q\"", false, "\"q\""},
        {"l1\nl2\tx\ry", true, "l1&#10;l2&#9;x&#13;y"},
        {"l1\nl2\tx\ry", false, "l1\nl2\tx&#13;y"},
        // Each control its own picture: NUL, SOH and ESC read apart, and apart from a byte that was not UTF-8.
        {std::string("\x00\x01\x1b", 3), false, "\xe2\x90\x80\xe2\x90\x81\xe2\x90\x9b"},
        {std::string("\x1f\xff", 2), true, "\xe2\x90\x9f\xef\xbf\xbd"},
        {"\xef\xbf\xbe\xef\xbf\xbf", true, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"bad \xff", false, "bad \xef\xbf\xbd"},
    };
    for (const Row& row : rows) EXPECT_EQ(suite::xml_text(row.bytes, row.attribute), row.text) << row.text;
}

TEST(Junit, OneDocumentWithATestcasePerCheck) {
    RunSetup setup;
    setup.env = unlocked;
    // With two threads the checks may finish in any order, yet the document is expected to list
    // them in suite order.
    HarnessRun result = run(noisy, {"-Zunstable-options", "--format", "junit", "--test-threads", "2"}, setup);
    EXPECT_EQ(result.status, 101);
    // Times vary, so each is replaced by T; the pattern insists on exactly three decimals, and a
    // time in another shape would stay and fail the comparison.
    std::string doc = std::regex_replace(result.out, std::regex(R"(time="\d+\.\d{3}")"), "time=\"T\"");
    // What follows "thread 'gamma_fails_noisily' (" varies, so the expected text borrows that tail
    // from the document itself; 30 is the length of the searched text. The tail therefore compares
    // equal to itself, and the check of the closing tags below is what pins the end.
    EXPECT_EQ(
        doc,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<testsuites>\n"
        "  <testsuite name=\"native_mivo\" package=\"native_mivo\" id=\"0\" tests=\"3\" failures=\"1\" "
        "errors=\"0\" skipped=\"0\" time=\"T\">\n"
        "    <properties>\n"
        "      <property name=\"tool_path\" value=\"" +
            suite::xml_text(tooling::tool_path, true) +
            "\"/>\n"
            "    </properties>\n"
            "    <testcase classname=\"integration\" name=\"alpha_passes\" time=\"T\"/>\n"
            "    <testcase classname=\"integration\" name=\"beta_talks\" time=\"T\"/>\n"
            "    <testcase classname=\"integration\" name=\"gamma_fails_noisily\" time=\"T\">\n"
            "      <failure type=\"assert\" message=\"expected &lt;a &amp; b&gt; &quot;x&quot;&#10;second line "
            "\xe2\x90\x82 and \xef\xbf\xbd\">esc \xe2\x90\x9b[31m red \xe2\x90\x81 bell\xe2\x90\x87 bad \xef\xbf\xbd "
            "utf8 &amp; &lt;tag&gt; \"quoted\" tab\t cr&#13; end\n\nthread 'gamma_fails_noisily' (" +
            doc.substr(doc.find("thread 'gamma_fails_noisily' (") + 30));
    EXPECT_TRUE(doc.ends_with("</failure>\n    </testcase>\n  </testsuite>\n</testsuites>\n")) << doc;
}

// Looks just at whether a path was configured; the program itself is not probed.
bool tool_available(const char* path) { return path[0] != '\0'; }

std::filesystem::path scratch(const std::string& leaf) {
    // One directory per test process: CTest runs these tests side by side, and each removes its own at the end.
    static const std::string name = "native_mivo_harness_formats." + std::to_string(std::random_device{}());
    auto dir = std::filesystem::temp_directory_path() / name;
    // Done on each call, because an earlier test in the same process may already have removed the
    // directory.
    std::filesystem::create_directories(dir);
    return dir / leaf;
}

// Binary mode keeps newlines and carriage returns as the harness wrote them. The stream closes on
// return, so the file is complete before a tool opens it, and a repeated name overwrites the
// previous report.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    // The raw value of std::system, whose encoding depends on the platform. Callers compare it
    // with zero and nothing else.
    return status;
}

TEST(Junit, ValidatesAgainstTheSchema) {
    if (!tool_available(XMLLINT_PATH)) GTEST_SKIP() << "xmllint is not installed";
    struct Row {
        const char* what;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"failures with control bytes", {}},
        {"show-output and shuffle", {"--show-output", "--shuffle-seed", "9"}},
        {"ignored", {"--bench"}},
        {"nothing selected", {"no_such_check"}},
        {"time limit", {"--ensure-time"}},
    };
    for (const Row& row : rows) {
        RunSetup setup;
        setup.env = unlocked;
        setup.env["NATIVE_MIVO_TIME_INTEGRATION"] = "0,0";
        std::vector<std::string> args{"-Zunstable-options", "--format", "junit"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        HarnessRun result = run(noisy, args, setup);
        auto path = scratch("report.xml");
        write_file(path, result.out);
        // Each path is quoted in case it holds spaces. The redirection order matters: standard
        // output goes to the log first, then standard error joins it, so the schema errors can be
        // shown when the check fails.
        std::string command = std::string("\"") + XMLLINT_PATH + "\" --noout --schema \"" + JUNIT_SCHEMA_PATH +
                              "\" \"" + path.string() + "\" >\"" + scratch("xmllint.log").string() + "\" 2>&1";
        int status = run_shell(command);
        std::ifstream log(scratch("xmllint.log"));
        std::string diagnostics((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        // An expectation lets the remaining rows run and the cleanup after the loop be reached.
        EXPECT_EQ(status, 0) << row.what << "\n" << diagnostics << "\n" << result.out;
    }
    // The leaf "x" is never created; it is there to get at the directory.
    std::filesystem::remove_all(scratch("x").parent_path());
}

TEST(Json, EveryLineParsesWithJq) {
    if (!tool_available(JQ_PATH)) GTEST_SKIP() << "jq is not installed";
    RunSetup setup;
    setup.env = unlocked;
    // Covers both kinds of json output, the events of a run and the listing.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-Zunstable-options", "--format", "json", "--show-output"},
                                               {"-Zunstable-options", "--format", "json", "--list"}}) {
        HarnessRun result = run(noisy, args, setup);
        auto path = scratch("report.jsonl");
        write_file(path, result.out);
        // -e: the last object must be there and be an object; every line must parse for jq to reach it.
        std::string command =
            std::string("\"") + JQ_PATH + "\" -e 'type == \"object\"' \"" + path.string() + "\" >/dev/null 2>&1";
        EXPECT_EQ(run_shell(command), 0) << result.out;
    }
    std::filesystem::remove_all(scratch("x").parent_path());
}

}  // namespace
}  // namespace harness_test
