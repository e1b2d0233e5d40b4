// The command line as a user meets it: every refusal, in the order the harness examines the options, and the
// selections a user makes most, each with its exit status and its exact output.
#include "harness_fixture.h"
#include "tests/support/row_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using testing::HasSubstr;
using testing::Not;

namespace harness_test {
namespace {

using test_support::PrintTo;

using Env = std::map<std::string, std::string>;

// Shared end of the message that refuses a gated flag, option or format. It opens with a space and
// closes with the line feed, so a row puts only the subject before it: `error: The "fail-fast"
// flag` plus this tail is the whole expected text of standard error.
const std::string locked_tail =
    " is only accepted when unstable options are unlocked (-Z unstable-options with NATIVE_MIVO_UNSTABLE set)\n";
// The environment for rows that need the unstable options to be available. On its own it unlocks
// nothing: with this marker and no `-Z unstable-options`, `--fail-fast` is still refused with
// locked_tail, so a row that wants a gated option accepted has to pass both.
const Env marker{{"NATIVE_MIVO_UNSTABLE", ""}};

// Takes the environment by value, so the shared `marker` keeps its content however many rows
// extend it. A name already present gets the new value instead of a second entry, and calls nest
// when a row needs two variables on top of the marker.
Env plus(Env env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

// Declared ahead of its definition because report() needs the size of the registry.
std::vector<std::string> all_names();

// The report of a run that selects `names`: every other check of the registry is filtered out.
std::string report(const std::vector<std::string>& names, std::string result = "ok") {
    // Both sizes are unsigned, so `names` must be a subset of the registry without repeats; a
    // longer list would wrap round to a huge count. With no names at all, the whole registry
    // counts as filtered out.
    const std::size_t filtered_out = all_names().size() - names.size();
    // Only a count of exactly one takes the singular: an empty selection is announced as "running
    // 0 tests".
    std::string text = "\nrunning " + std::to_string(names.size()) + (names.size() == 1 ? " test\n" : " tests\n");
    // The lines follow the order of `names`, and the comparison is exact, so a caller passes the
    // names in the order in which the run prints them.
    for (const auto& name : names) text += "test " + name + " ... " + result + "\n";
    // The one `result` applies to every name. For two names, "ok" gives 2 passed and 0 ignored,
    // and "ignored" gives 0 passed and 2 ignored. Any other word would leave both counts at zero,
    // so this helper cannot describe a run with failures.
    std::size_t passed = result == "ok" ? names.size() : 0;
    std::size_t ignored = result == "ignored" ? names.size() : 0;
    // The letter T stands in the place of the elapsed time, which differs from run to run; the
    // test passes the real output through normalise() before it compares. The verdict "ok" and "0
    // failed" are fixed text here, which holds for an ignored selection too.
    text += "\ntest result: ok. " + std::to_string(passed) + " passed; 0 failed; " + std::to_string(ignored) +
            " ignored; 0 measured; " + std::to_string(filtered_out) + " filtered out; finished in T\n\n";
    return text;
}

// Reads the registry on each call and keeps its order without sorting. The name order promised by
// selected_by() and the order of the expected listings both come from fake_suite() itself. Each
// name is copied into a string of its own.
std::vector<std::string> all_names() {
    std::vector<std::string> names;
    for (const auto& check : fake_suite()) names.emplace_back(check.name);
    return names;
}

// The registry's names that hold any of `filters` (every name without filters) and none of `skips`, in name
// order: what a selection by substrings runs, taken from the registry so that a check added there changes no
// row below.
std::vector<std::string> selected_by(const std::vector<std::string>& filters,
                                     const std::vector<std::string>& skips = {}) {
    // Filters the full list in one pass, so the result keeps the registry's order and holds a name
    // once even when several filters match it.
    std::vector<std::string> names;
    for (const std::string& name : all_names()) {
        // Plain, case-sensitive substring search, shared by the filters and the skips. It models
        // only selections without `--exact`; rows that use that flag spell out the names they
        // expect instead.
        auto in_name = [&](const std::string& word) { return name.find(word) != std::string::npos; };
        // The test for empty filters is needed because any_of over an empty range is false, which
        // would select nothing where a run without filters selects everything. Skips need no such
        // test, since none_of over an empty range is true. A skip beats a filter: with filter
        // "native_deliver" and skip "target", a name that holds both words is left out.
        if ((filters.empty() || std::any_of(filters.begin(), filters.end(), in_name)) &&
            std::none_of(skips.begin(), skips.end(), in_name))
            names.push_back(name);
    }
    return names;
}

// The terse report of a run that selects `names`.
std::string terse_report(const std::vector<std::string>& names) {
    // One dot stands for each passed check, and the dots have no line end of their own: the line
    // feed before "test result" closes their line, so there is no blank line between them as there
    // is in report(). Two names give "running 2 tests", then "..", then the summary. The same
    // precondition as in report() applies to the subtraction.
    return "\nrunning " + std::to_string(names.size()) + (names.size() == 1 ? " test\n" : " tests\n") +
           std::string(names.size(), '.') + "\ntest result: ok. " + std::to_string(names.size()) +
           " passed; 0 failed; 0 ignored; 0 measured; " + std::to_string(all_names().size() - names.size()) +
           " filtered out; finished in T\n\n";
}

// One command line with everything it must produce. The rows are written as plain aggregates, so
// the order of the members is the order of the values in both tables, and a member added in the
// middle would shift every row.
struct Case {
    // Appended to each failed assertion, so a failure can be traced to its row.
    const char* name;
    // The words after the program name; the name itself is not among them.
    std::vector<std::string> args;
    Env env;
    int status;
    // The text "<help>" is a marker and not real output: for such a row the test checks only how
    // the usage text begins.
    std::string out;  // after normalise()
    // Compared byte for byte without normalise(), so it holds the final line feed wherever the
    // message has one and can contain nothing that varies between runs.
    std::string err;
};

// Every row ends with status 101, an empty standard output and one error line, so a refusal must
// come before anything of a report is printed. Rows with two mistakes fix the order of the checks:
// `--color x --test-threads 0` must report the thread count although the colour comes first on the
// command line. When a check is added or moved in the harness, such a row shows whether users now
// see a different message.
std::vector<Case> refusals() {
    // Short options are read letter by letter, which is why `-bogus` is refused for 'b' and `-qx`
    // for 'x'. Number rows sit just past a limit where there is one: 18446744073709551616 is 2^64,
    // one more than an unsigned 64-bit value holds. The last group filters by a name that matches
    // no check, so the refusal has to come from the variable alone, even when nothing would be
    // run.
    return {
        // Parse errors, in the words' order; a duplicate only once every word has been read.
        {"unknown long option", {"--bogus"}, {}, 101, "", "error: Unrecognized option: 'bogus'\n"},
        {"unknown long option with value", {"--bogus=1"}, {}, 101, "", "error: Unrecognized option: 'bogus'\n"},
        {"unknown short option", {"-x"}, {}, 101, "", "error: Unrecognized option: 'x'\n"},
        {"unknown letter in a short group", {"-qx"}, {}, 101, "", "error: Unrecognized option: 'x'\n"},
        {"single-dash long word", {"-bogus"}, {}, 101, "", "error: Unrecognized option: 'b'\n"},
        {"missing argument, long",
         {"--test-threads"},
         {},
         101,
         "",
         "error: Argument to option 'test-threads' missing\n"},
        {"missing argument, skip",
         {"native_setup", "--skip"},
         {},
         101,
         "",
         "error: Argument to option 'skip' missing\n"},
        {"missing argument, logfile", {"--logfile"}, {}, 101, "", "error: Argument to option 'logfile' missing\n"},
        {"missing argument, Z", {"-Z"}, marker, 101, "", "error: Argument to option 'Z' missing\n"},
        {"flag twice", {"--exact", "--exact"}, {}, 101, "", "error: Option 'exact' given more than once\n"},
        {"short and long of one flag", {"-q", "--quiet"}, {}, 101, "", "error: Option 'quiet' given more than once\n"},
        {"help twice", {"-h", "--help"}, {}, 101, "", "error: Option 'help' given more than once\n"},
        {"Z twice, even with the marker",
         {"-Z", "unstable-options", "-Zunstable-options"},
         marker,
         101,
         "",
         "error: Option 'Z' given more than once\n"},
        {"value option twice",
         {"--color", "never", "--color=never"},
         {},
         101,
         "",
         "error: Option 'color' given more than once\n"},
        {"flag with a value", {"--exact=yes"}, {}, 101, "", "error: Option 'exact' does not take an argument\n"},
        {"unknown wins over an earlier duplicate",
         {"--exact", "--exact", "--bogus"},
         {},
         101,
         "",
         "error: Unrecognized option: 'bogus'\n"},
        {"parse error before help", {"--help", "--bogus"}, {}, 101, "", "error: Unrecognized option: 'bogus'\n"},

        // -Z and the gated options.
        {"Z without the marker",
         {"-Z", "unstable-options"},
         {},
         101,
         "",
         "error: the option `Z` needs an unstable build: it is accepted only while NATIVE_MIVO_UNSTABLE is set\n"},
        {"Z with a marker that is not text",
         {"-Z", "unstable-options"},
         {{"NATIVE_MIVO_UNSTABLE", "\xff"}},
         101,
         "",
         "error: the option `Z` needs an unstable build: it is accepted only while NATIVE_MIVO_UNSTABLE is set\n"},
        {"Z with another value", {"-Z", "nightly"}, marker, 101, "", "error: Unrecognized option to `Z`\n"},
        {"Z before the gated flags",
         {"--fail-fast", "-Z", "nightly"},
         marker,
         101,
         "",
         "error: Unrecognized option to `Z`\n"},
        {"force-run-in-process locked",
         {"--force-run-in-process"},
         {},
         101,
         "",
         "error: The \"force-run-in-process\" flag" + locked_tail},
        {"exclude-should-panic locked",
         {"--exclude-should-panic"},
         {},
         101,
         "",
         "error: The \"exclude-should-panic\" flag" + locked_tail},
        {"fail-fast locked", {"--fail-fast"}, {}, 101, "", "error: The \"fail-fast\" flag" + locked_tail},
        {"fail-fast with the marker alone",
         {"--fail-fast"},
         marker,
         101,
         "",
         "error: The \"fail-fast\" flag" + locked_tail},
        {"report-time locked", {"--report-time"}, {}, 101, "", "error: The \"report-time\" flag" + locked_tail},
        {"ensure-time locked", {"--ensure-time"}, {}, 101, "", "error: The \"ensure-time\" flag" + locked_tail},
        {"shuffle locked", {"--shuffle"}, {}, 101, "", "error: The \"shuffle\" flag" + locked_tail},
        {"shuffle-seed locked",
         {"--shuffle-seed", "1"},
         {},
         101,
         "",
         "error: The \"shuffle-seed\" option" + locked_tail},
        {"gated flags in their order",
         {"--shuffle", "--fail-fast", "--force-run-in-process"},
         {},
         101,
         "",
         "error: The \"force-run-in-process\" flag" + locked_tail},
        {"json locked", {"--format", "json"}, {}, 101, "", "error: The \"json\" format" + locked_tail},
        {"junit locked", {"--format=junit"}, {}, 101, "", "error: The \"junit\" format" + locked_tail},
        {"shuffle-seed not a number",
         {"-Z", "unstable-options", "--shuffle-seed", "x"},
         marker,
         101,
         "",
         "error: argument for --shuffle-seed must be a number (error: invalid digit found in string)\n"},
        {"shuffle-seed empty",
         {"-Zunstable-options", "--shuffle-seed="},
         marker,
         101,
         "",
         "error: argument for --shuffle-seed must be a number (error: cannot parse integer from empty string)\n"},
        {"shuffle-seed too large",
         {"-Zunstable-options", "--shuffle-seed", "18446744073709551616"},
         marker,
         101,
         "",
         "error: argument for --shuffle-seed must be a number (error: number too large to fit in target type)\n"},
        {"shuffle seed variable not a number",
         {"-Zunstable-options"},
         plus(marker, "NATIVE_MIVO_SHUFFLE_SEED", "abc"),
         101,
         "",
         "error: NATIVE_MIVO_SHUFFLE_SEED is `abc`, should be a number.\n"},
        {"time thresholds malformed",
         {"-Zunstable-options", "--report-time"},
         plus(marker, "NATIVE_MIVO_TIME_INTEGRATION", "500"),
         101,
         "",
         "error: NATIVE_MIVO_TIME_INTEGRATION is `500`, should be \"WARN_MS,CRITICAL_MS\": two whole numbers of "
         "milliseconds, the first not above the second.\n"},
        {"time thresholds reversed",
         {"-Zunstable-options", "--ensure-time"},
         plus(marker, "NATIVE_MIVO_TIME_INTEGRATION", "900,100"),
         101,
         "",
         "error: NATIVE_MIVO_TIME_INTEGRATION is `900,100`, should be \"WARN_MS,CRITICAL_MS\": two whole numbers of "
         "milliseconds, the first not above the second.\n"},

        // The remaining checks, in their order.
        {"ignored modes exclusive",
         {"--include-ignored", "--ignored"},
         {},
         101,
         "",
         "error: the options --include-ignored and --ignored are mutually exclusive\n"},
        {"exclusive before threads",
         {"--test-threads", "0", "--ignored", "--include-ignored"},
         {},
         101,
         "",
         "error: the options --include-ignored and --ignored are mutually exclusive\n"},
        {"threads zero", {"--test-threads", "0"}, {}, 101, "", "error: argument for --test-threads must not be 0\n"},
        {"threads not a number",
         {"--test-threads", "x"},
         {},
         101,
         "",
         "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)\n"},
        {"threads empty",
         {"--test-threads="},
         {},
         101,
         "",
         "error: argument for --test-threads must be a number > 0 (error: cannot parse integer from empty string)\n"},
        {"threads negative",
         {"--test-threads", "-1"},
         {},
         101,
         "",
         "error: argument for --test-threads must be a number > 0 (error: invalid digit found in string)\n"},
        {"threads too large",
         {"--test-threads", "99999999999999999999999"},
         {},
         101,
         "",
         "error: argument for --test-threads must be a number > 0 (error: number too large to fit in target type)\n"},
        {"threads before colour",
         {"--color", "x", "--test-threads", "0"},
         {},
         101,
         "",
         "error: argument for --test-threads must not be 0\n"},
        {"colour",
         {"--color", "x"},
         {},
         101,
         "",
         "error: argument for --color must be auto, always, or never (was x)\n"},
        {"colour before format",
         {"--format", "xml", "--color", "sometimes"},
         {},
         101,
         "",
         "error: argument for --color must be auto, always, or never (was sometimes)\n"},
        {"format",
         {"--format", "xml"},
         {},
         101,
         "",
         "error: argument for --format must be pretty, terse, json or junit (was xml)\n"},
        {"report-time with terse",
         {"-Zunstable-options", "--report-time", "--format", "terse"},
         marker,
         101,
         "",
         "error: the option --report-time is not available with the terse format\n"},
        {"report-time with quiet",
         {"-Zunstable-options", "--report-time", "-q"},
         marker,
         101,
         "",
         "error: the option --report-time is not available with the terse format\n"},

        // What only a run reads.
        {"thread-count variable not a number",
         {"no_such_check"},
         {{"NATIVE_MIVO_TEST_THREADS", "x"}},
         101,
         "",
         "error: NATIVE_MIVO_TEST_THREADS is `x`, should be a positive integer.\n"},
        {"thread-count variable zero",
         {"no_such_check"},
         {{"NATIVE_MIVO_TEST_THREADS", "0"}},
         101,
         "",
         "error: NATIVE_MIVO_TEST_THREADS is `0`, should be a positive integer.\n"},
        {"timeout variable not a number",
         {"no_such_check"},
         {{"NATIVE_MIVO_TIMEOUT", "soon"}},
         101,
         "",
         "error: NATIVE_MIVO_TIMEOUT is `soon`, should be a whole number of seconds (0 for no bound).\n"},
        {"timeout variable past the longest bound",
         {"no_such_check"},
         {{"NATIVE_MIVO_TIMEOUT", "99999999999"}},
         101,
         "",
         "error: NATIVE_MIVO_TIMEOUT is `99999999999`, more than the longest bound the suite keeps (4294967295 "
         "seconds; 0 for no bound).\n"},
        {"time scale not a number",
         {"no_such_check"},
         {{"NATIVE_MIVO_TIME_SCALE", "slow"}},
         101,
         "",
         "error: NATIVE_MIVO_TIME_SCALE is `slow`, should be a number of at least 1 (such as 3 or 1.5).\n"},
        {"time scale below 1",
         {"no_such_check"},
         {{"NATIVE_MIVO_TIME_SCALE", "0.5"}},
         101,
         "",
         "error: NATIVE_MIVO_TIME_SCALE is `0.5`, should be a number of at least 1 (such as 3 or 1.5).\n"},
        {"time scale with an exponent",
         {"no_such_check"},
         {{"NATIVE_MIVO_TIME_SCALE", "1e3"}},
         101,
         "",
         "error: NATIVE_MIVO_TIME_SCALE is `1e3`, should be a number of at least 1 (such as 3 or 1.5).\n"},
        {"time scale past the largest",
         {"no_such_check"},
         {{"NATIVE_MIVO_TIME_SCALE", "1000.5"}},
         101,
         "",
         "error: NATIVE_MIVO_TIME_SCALE is `1000.5`, more than the largest factor the suite takes (1000).\n"},
    };
}

// Every row ends with status 0. Expected texts are computed from the registry where a selection
// works by substring or lists everything, and written out where `--exact` picks one name. All rows
// but the one for `--logfile` expect an empty standard error, so a stray warning fails them.
std::vector<Case> selections() {
    // Taken once, for the full listing and for the total below it.
    auto all = all_names();
    // The lines of a complete listing, shared by two rows. The default format follows them with a
    // blank line and the total; the terse format stops after the last name. When nothing is
    // selected, the default format prints the total alone, without the blank line.
    std::string listing;
    for (const auto& name : all) listing += name + ": test\n";
    // Several rows pass a malformed variable on purpose and still expect success: they show that a
    // variable is read only when it matters. A bad thread count is ignored once `--test-threads`
    // is given, a bad shuffle seed while the unstable options are locked, bad time thresholds
    // without a time option, and bad run settings while only listing. Reading such a variable
    // earlier would turn these rows into refusals.
    return {
        {"no match", {"no_such_check"}, {}, 0, report({}), ""},
        {"substring filter", {"native_deliver"}, {}, 0, report(selected_by({"native_deliver"})), ""},
        {"exact filter", {"--exact", "native_deliver"}, {}, 0, report({"native_deliver"}), ""},
        {"two filters, any matches",
         {"native_setup", "native_stop_all"},
         {},
         0,
         report(selected_by({"native_setup", "native_stop_all"})),
         ""},
        {"exact skip", {"native_deliver", "--exact", "--skip", "native_deliver"}, {}, 0, report({}), ""},
        {"skip", {"--skip", "native_"}, {}, 0, report(selected_by({}, {"native_"})), ""},
        {"skips repeat",
         {"native_deliver", "--skip", "target", "--skip=compat"},
         {},
         0,
         report(selected_by({"native_deliver"}, {"target", "compat"})),
         ""},
        {"only ignored", {"--ignored"}, {}, 0, report({}), ""},
        {"include ignored", {"--include-ignored", "native_setup"}, {}, 0, report(selected_by({"native_setup"})), ""},
        {"bench reports ignored",
         {"--bench", "native_deliver"},
         {},
         0,
         report(selected_by({"native_deliver"}), "ignored"),
         ""},
        {"bench with test runs",
         {"--bench", "--test", "native_setup"},
         {},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"words after -- are filters", {"--", "--exact"}, {}, 0, report({}), ""},
        {"a lone dash is a filter", {"-"}, {}, 0, report({}), ""},
        {"quiet then format pretty",
         {"--quiet", "--format", "pretty", "native_setup"},
         {},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"format with equals",
         {"--format=terse", "native_setup"},
         {},
         0,
         terse_report(selected_by({"native_setup"})),
         ""},
        {"empty time scale counts as unset",
         {"native_setup"},
         {{"NATIVE_MIVO_TIME_SCALE", ""}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"time scale with a fraction",
         {"native_setup"},
         {{"NATIVE_MIVO_TIME_SCALE", "1.5"}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"empty timeout variable counts as unset",
         {"native_setup"},
         {{"NATIVE_MIVO_TIMEOUT", ""}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"threads flag overrides a bad variable",
         {"--test-threads", "1", "native_setup"},
         {{"NATIVE_MIVO_TEST_THREADS", "x"}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        // One check, whatever the registry holds: checks on several threads finish in no fixed order.
        {"thread-count variable",
         {"--exact", "native_setup"},
         {{"NATIVE_MIVO_TEST_THREADS", "3"}},
         0,
         report({"native_setup"}),
         ""},
        {"unlocked flags accepted",
         {"-Z", "unstable-options", "--fail-fast", "--force-run-in-process", "--exclude-should-panic", "native_setup"},
         marker,
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"unlocked with a non-empty marker",
         {"-Z", "unstable-options", "--fail-fast", "native_setup"},
         {{"NATIVE_MIVO_UNSTABLE", "1"}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"shuffle variables unread while locked",
         {"native_setup"},
         {{"NATIVE_MIVO_SHUFFLE_SEED", "abc"}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"thresholds unread without time options",
         {"native_setup"},
         {{"NATIVE_MIVO_TIME_INTEGRATION", "bad"}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"no-capture variable zero keeps capture",
         {"native_setup"},
         {{"NATIVE_MIVO_NOCAPTURE", "0"}},
         0,
         report(selected_by({"native_setup"})),
         ""},
        {"listing", {"--list"}, {}, 0, listing + "\n" + std::to_string(all.size()) + " tests, 0 benchmarks\n", ""},
        {"listing one",
         {"--list", "--exact", "native_setup"},
         {},
         0,
         "native_setup: test\n\n1 test, 0 benchmarks\n",
         ""},
        {"listing none", {"--list", "no_such_check"}, {}, 0, "0 tests, 0 benchmarks\n", ""},
        {"terse listing", {"--list", "--format", "terse"}, {}, 0, listing, ""},
        {"quiet listing",
         {"--list", "-q", "native_stop"},
         {},
         0,
         [] {
             // Built in a lambda called on the spot, because the value needs a loop inside an
             // initializer. This local string hides the full listing outside, so only the names
             // that hold "native_stop" are in it, a longer name with that beginning included. `-q`
             // implies the terse format, hence no total at the end.
             std::string listing;
             for (const std::string& name : selected_by({"native_stop"})) listing += name + ": test\n";
             return listing;
         }(),
         ""},
        {"listing ignores run-only variables",
         {"--list", "--exact", "native_setup"},
         {{"NATIVE_MIVO_TEST_THREADS", "x"}, {"NATIVE_MIVO_TIMEOUT", "soon"}},
         0,
         "native_setup: test\n\n1 test, 0 benchmarks\n",
         ""},
        {"help wins over later checks", {"--test-threads", "0", "--help", "--format", "json"}, {}, 0, "<help>", ""},
        {"logfile warning has no line end",
         {"--logfile", "", "--list", "no_such_check"},
         {},
         0,
         "0 tests, 0 benchmarks\n",
         "warning: `--logfile` is deprecated"},
    };
}

// Adds no state to the parameter: refusals and selections differ only in their rows and run
// through the same test body.
class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, StatusAndExactOutput) {
    const Case& c = GetParam();
    // A fresh setup for each row, so the variables of one row cannot reach the next.
    RunSetup setup;
    setup.env = c.env;
    // Every row runs against the same registry from which report() and selected_by() take their
    // names and counts; with another one the expected totals would not fit.
    HarnessRun result = run(fake_suite(), c.args, setup);
    EXPECT_EQ(result.status, c.status) << c.name;
    // Only the first line is checked for help, since the Help tests below hold the rest of that
    // text. The googletest assertion macros are built to stand unbraced between `if` and `else`,
    // so the `else` belongs to the `if` written here.
    if (c.out == "<help>") EXPECT_TRUE(result.out.starts_with("Usage: native_mivo [OPTIONS] [FILTERS...]\n")) << c.name;
    else EXPECT_EQ(normalise(result.out), c.out) << c.name;
    // Checked for successful rows as well, and exactly: the `--logfile` warning must arrive
    // without a line feed at its end.
    EXPECT_EQ(result.err, c.err) << c.name;
}

// Googletest builds the parameters before any test runs, and it needs a different test name for
// each row of an instantiation, so a new row must not reuse the name of another. The two prefixes
// allow either table to be run alone with a test filter.
INSTANTIATE_TEST_SUITE_P(Refusals, CommandLine, testing::ValuesIn(refusals()), test_support::RowName());
INSTANTIATE_TEST_SUITE_P(Selections, CommandLine, testing::ValuesIn(selections()), test_support::RowName());

// The process that removes the homes of a run ended outright is started only where checks are about to run:
// never for a listing, the help, a refused command line, a run with nothing selected or nothing to run.
TEST(BeforeChecks, IsCalledOnceAndOnlyWhereChecksRun) {
    const struct {
        std::vector<std::string> args;
        int calls;
    } cases[] = {
        {{}, 1},                             // every check
        {{"--exact", "native_deliver"}, 1},  // one
        {{"--list"}, 0},                     // a listing
        {{"--help"}, 0},                     // the help
        {{"--bogus"}, 0},                    // a refused option
        {{"--bench"}, 0},                    // every check ignored
        {{"no_such_check", "--exact"}, 0},   // nothing selected
    };
    for (const auto& c : cases) {
        int calls = 0;
        RunSetup setup;
        setup.before_checks = [&] { ++calls; };
        run(fake_suite(), c.args, setup);
        EXPECT_EQ(calls, c.calls) << testing::PrintToString(c.args);
    }
}

// Calls run_harness directly, because the first word of the command line is the very thing under
// test and the helper run() takes only the words after it.
TEST(Help, UsageNamesTheProgramPath) {
    suite::HarnessIo io;
    std::string out;
    // Appends instead of assigning, so the text is complete even if the harness hands it over in
    // several pieces.
    io.out = [&](std::string_view text) { out.append(text); };
    io.err = [](std::string_view) {};
    // Reports every variable as unset, so the result does not depend on the environment in which
    // the tests are run.
    io.env = [](const std::string&) { return std::optional<std::string>(); };
    // The path must come back whole: "/opt/x/native_mivo" is not to be shortened to its last
    // component.
    EXPECT_EQ(suite::run_harness(fake_suite(), {"/opt/x/native_mivo", "-h"}, io), 0);
    EXPECT_TRUE(out.starts_with("Usage: /opt/x/native_mivo [OPTIONS] [FILTERS...]\n\nOptions:\n")) << out;
}

// Pins the option table character by character, but the paragraphs after it only by the variables
// and topics they must mention, so their wording can change without touching this test.
TEST(Help, OptionRowsAndParagraphs) {
    HarnessRun result = run(fake_suite(), {"--help"});
    // Stops here on a failure, as the comparisons below mean nothing if no help was printed.
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // In a raw string every blank and line break counts: indenting these lines to match the code
    // would change the expected text. Round brackets may appear inside, but a closing one directly
    // before a double quote would end the literal early.
    const std::string expected_options = R"(Usage: native_mivo [OPTIONS] [FILTERS...]

Options:
        --include-ignored
                        Run ignored and not ignored tests
        --ignored       Run only ignored tests
        --force-run-in-process
                        Run every check inside the harness process (checks here always run in-process)
        --exclude-should-panic
                        Leave out checks that are expected to fail
        --test          Run tests and not benchmarks
        --bench         Run benchmarks instead of tests
        --list          List all tests and benchmarks
        --fail-fast     Don't start new tests after the first failure
    -h, --help          Display this message
        --logfile PATH  Write logs to the specified file (deprecated)
        --no-capture    don't capture stdout/stderr of each task, allow printing directly
        --test-threads n_threads
                        Number of threads used for running tests in parallel
        --skip FILTER   Skip tests whose names contain FILTER (this flag can be used multiple times)
    -q, --quiet         Display one character per test instead of one line. Alias to --format=terse
        --exact         Exactly match filters rather than by substring
        --color auto|always|never
                        Configure coloring of output:
                        auto   = colorize if stdout is a tty and tests are run on serially (default);
                        always = always colorize output;
                        never  = never colorize output;
        --format pretty|terse|json|junit
                        Configure formatting of output:
                        pretty = Print verbose output;
                        terse  = Display one character per test;
                        json   = Output a json document;
                        junit  = Output a JUnit document
        --show-output   Show captured stdout of successful tests
    -Z unstable-options Unlock the unstable options (only while NATIVE_MIVO_UNSTABLE is set):
                        unstable-options = Allow use of the unstable options
        --report-time   Show each check's execution time, coloured against the warn and critical
                        thresholds of NATIVE_MIVO_TIME_INTEGRATION (not available with --format terse)
        --ensure-time   Treat a check that exceeds its critical time as failed
        --shuffle       Run tests in random order
        --shuffle-seed SEED
                        Run tests in random order; seed the random number generator with SEED

)";
    // A prefix check, because the paragraphs about variables and topics follow the table.
    EXPECT_TRUE(result.out.starts_with(expected_options)) << result.out;
    // The spelling `--nocapture` is still accepted, as the Options test below shows, but help must
    // not advertise it. The search is case-sensitive, so NATIVE_MIVO_NOCAPTURE in the text does
    // not trip it, and neither does `--no-capture` with its hyphen.
    EXPECT_THAT(result.out, Not(HasSubstr("nocapture")));
    EXPECT_THAT(result.out, Not(HasSubstr(" \n"))) << "no line ends in trailing blanks";
    // The blank after NATIVE_MIVO_SHUFFLE is deliberate: without it, the line for
    // NATIVE_MIVO_SHUFFLE_SEED would satisfy the search and a missing entry would go unnoticed.
    for (const char* variable : {"NATIVE_MIVO_TEST_THREADS", "NATIVE_MIVO_NOCAPTURE", "NATIVE_MIVO_UNSTABLE",
                                 "NATIVE_MIVO_SHUFFLE ", "NATIVE_MIVO_SHUFFLE_SEED", "NATIVE_MIVO_TIME_INTEGRATION",
                                 "NATIVE_MIVO_TIMEOUT", "NATIVE_MIVO_TIME_SCALE"}) {
        // The line feed and four blanks tie the match to the start of an indented line, so a
        // mention in the middle of a sentence does not count as the variable's own entry.
        EXPECT_THAT(result.out, HasSubstr(std::string("\n    ") + variable)) << variable;
    }
    for (const char* topic :
         {"--test-threads flag", "(set it to 1)", "alphabetical order", "--no-capture flag", "Checks are declared"}) {
        EXPECT_THAT(result.out, HasSubstr(topic)) << topic;
    }
}

// Tests the number parser apart from any option, so these rows give the bare reason that the
// option messages put in brackets, as in "must be a number > 0 (error: invalid digit found in
// string)".
TEST(Numbers, ParseLikeTheUsersToolsDo) {
    // A row has either a value or an error text: an accepted number expects an empty error, a
    // rejected one expects no value.
    struct Row {
        const char* text;
        std::optional<std::uint64_t> value;
        const char* error;
    };
    // One leading plus is allowed, but not by itself; leading zeros do not change the base, so
    // "007" is 7. Blanks, a minus sign and trailing letters all count as invalid digits. The two
    // long numbers are 2^64 - 1, the largest that fits, and 2^64, the first that does not.
    const Row rows[] = {
        {"0", 0, ""},
        {"+7", 7, ""},
        {"007", 7, ""},
        {"18446744073709551615", 18446744073709551615ULL, ""},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
        {"1x", std::nullopt, "invalid digit found in string"},
    };
    for (const Row& row : rows) {
        auto parsed = suite::parse_number(row.text, UINT64_MAX);
        EXPECT_EQ(parsed.value, row.value) << row.text;
        EXPECT_EQ(parsed.error, row.error) << row.text;
    }
    // The limit is the second argument and not the width of the type: 256 would fit in 64 bits,
    // yet it is one above the 255 allowed here and gets the same message as a real overflow.
    EXPECT_EQ(suite::parse_number("256", 255).error, "number too large to fit in target type");
}

// Looks at the parsed options themselves, without running a check, because the output of a run
// does not show directly which thread count or seed was chosen. It covers which source wins when a
// flag and a variable both speak.
TEST(Options, EnvironmentAndFlagsFillTheRunOptions) {
    // The last four members are the expected options; the ones before them are the input and its
    // label.
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Env env;
        bool capture;
        std::size_t threads;
        bool shuffle;
        std::optional<std::uint64_t> seed;
    };
    // Values are chosen so that their source can be told apart: 4 threads is the default passed to
    // the parser, 3 comes from the variable and 2 from the flag; likewise seed 9 comes from the
    // variable and 5 from the flag. A seed alone switches shuffling on. The last row sets the
    // marker but leaves out `-Z`, so both shuffle variables are ignored.
    const Row rows[] = {
        {"defaults", {}, {}, true, 4, false, std::nullopt},
        {"no-capture", {"--no-capture"}, {}, false, 4, false, std::nullopt},
        {"nocapture", {"--nocapture"}, {}, false, 4, false, std::nullopt},
        {"no-capture variable", {}, {{"NATIVE_MIVO_NOCAPTURE", "1"}}, false, 4, false, std::nullopt},
        {"no-capture variable empty", {}, {{"NATIVE_MIVO_NOCAPTURE", ""}}, false, 4, false, std::nullopt},
        {"threads flag", {"--test-threads", "+2"}, {{"NATIVE_MIVO_TEST_THREADS", "3"}}, true, 2, false, std::nullopt},
        {"threads variable", {}, {{"NATIVE_MIVO_TEST_THREADS", "3"}}, true, 3, false, std::nullopt},
        {"shuffle variable",
         {"-Zunstable-options"},
         plus(marker, "NATIVE_MIVO_SHUFFLE", "1"),
         true,
         4,
         true,
         std::nullopt},
        {"shuffle variable zero",
         {"-Zunstable-options"},
         plus(marker, "NATIVE_MIVO_SHUFFLE", "0"),
         true,
         4,
         false,
         std::nullopt},
        {"seed variable shuffles",
         {"-Zunstable-options"},
         plus(marker, "NATIVE_MIVO_SHUFFLE_SEED", "9"),
         true,
         4,
         true,
         9},
        {"seed flag wins",
         {"-Zunstable-options", "--shuffle-seed", "5"},
         plus(marker, "NATIVE_MIVO_SHUFFLE_SEED", "9"),
         true,
         4,
         true,
         5},
        {"shuffle variables locked",
         {},
         plus(plus(marker, "NATIVE_MIVO_SHUFFLE", "1"), "NATIVE_MIVO_SHUFFLE_SEED", "9"),
         true,
         4,
         false,
         std::nullopt},
    };
    for (const Row& row : rows) {
        // The parser expects the program name as its first word, as in argv; without it the first
        // real option would be taken for the name.
        std::vector<std::string> words{"native_mivo"};
        words.insert(words.end(), row.args.begin(), row.args.end());
        // The parser gets its environment through the function passed here, and the final 4 is the
        // thread count to use when neither flag nor variable gives one.
        auto outcome = suite::parse_options(
            words,
            [&](const std::string& name) -> std::optional<std::string> {
                // Searches only the row's own map. A name that is absent comes back as no value,
                // which the parser can tell from a variable that is set; a lookup with `[]` is not
                // possible on this const map.
                auto found = row.env.find(name);
                if (found == row.env.end()) return std::nullopt;
                return found->second;
            },
            4);
        // The options are read only after the outcome is known to be a run, not help or an error.
        // A mismatch ends the whole test, so later rows are not tried; the text of the outcome is
        // printed to show why parsing stopped.
        ASSERT_EQ(outcome.kind, suite::OptionsOutcome::Kind::run) << row.what << ": " << outcome.text;
        EXPECT_EQ(outcome.options.capture, row.capture) << row.what;
        EXPECT_EQ(outcome.options.test_threads, row.threads) << row.what;
        EXPECT_EQ(outcome.options.shuffle, row.shuffle) << row.what;
        // Compares optional values, so "no seed given" is distinct from every number, zero
        // included.
        EXPECT_EQ(outcome.options.shuffle_seed, row.seed) << row.what;
    }
}

}  // namespace
}  // namespace harness_test
