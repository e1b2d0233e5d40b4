/*
 * Turns the command line and the environment into one OptionsOutcome: run with these options,
 * print the help, or refuse with a message. split_words matches the words against the option table
 * and files their values in Words by table row; parse_options then looks them up by option name,
 * checks them and mixes in the environment variables. The steps depend on their order: -Z is
 * settled before the options it unlocks, the seed before shuffling is decided, the format before
 * its clash with --report-time. The first problem met ends the work, so a single message is
 * reported.
 */
#include "suite/harness/options.h"

#include "platform/files.h"
#include "suite/harness/artifact_runs.h"
#include "suite/harness/help.h"
#include "tooling/format.h"
#include "tooling/time_scale.h"
#include "tooling/timeout.h"
#include "tooling/utf8.h"

#include <algorithm>
#include <array>
#include <limits>

namespace suite {

namespace {

// Rows in the order the help shows them; the parser reports duplicates in this order too.
constexpr std::array<OptionRow, 24> options{{
    {'\0', "include-ignored", "", false, false, "Run ignored and not ignored tests"},
    {'\0', "ignored", "", false, false, "Run only ignored tests"},
    {'\0', "force-run-in-process", "", false, false,
     "Run every check inside the harness process (checks here always run in-process)"},
    {'\0', "exclude-should-panic", "", false, false, "Leave out checks that are expected to fail"},
    {'\0', "test", "", false, false, "Run tests and not benchmarks"},
    {'\0', "bench", "", false, false, "Run benchmarks instead of tests"},
    {'\0', "list", "", false, false, "List all tests and benchmarks"},
    {'\0', "fail-fast", "", false, false, "Don't start new tests after the first failure"},
    {'h', "help", "", false, false, "Display this message"},
    {'\0', "logfile", "PATH", false, false, "Write logs to the specified file (deprecated)"},
    {'\0', "no-capture", "", false, false, "don't capture stdout/stderr of each task, allow printing directly"},
    {'\0', "nocapture", "", false, true, "Deprecated, use `--no-capture`"},
    {'\0', "test-threads", "n_threads", false, false, "Number of threads used for running tests in parallel"},
    {'\0', "skip", "FILTER", true, false,
     "Skip tests whose names contain FILTER (this flag can be used multiple times)"},
    {'q', "quiet", "", false, false, "Display one character per test instead of one line. Alias to --format=terse"},
    {'\0', "exact", "", false, false, "Exactly match filters rather than by substring"},
    {'\0', "color", "auto|always|never", false, false,
     "Configure coloring of output:\n"
     "auto   = colorize if stdout is a tty and tests are run on serially (default);\n"
     "always = always colorize output;\n"
     "never  = never colorize output;"},
    {'\0', "format", "pretty|terse|json|junit", false, false,
     "Configure formatting of output:\n"
     "pretty = Print verbose output;\n"
     "terse  = Display one character per test;\n"
     "json   = Output a json document;\n"
     "junit  = Output a JUnit document"},
    {'\0', "show-output", "", false, false, "Show captured stdout of successful tests"},
    {'Z', "", "unstable-options", false, false,
     "Unlock the unstable options (only while NATIVE_MIVO_UNSTABLE is set):\n"
     "unstable-options = Allow use of the unstable options"},
    {'\0', "report-time", "", false, false,
     "Show each check's execution time, coloured against the warn and critical\n"
     "thresholds of NATIVE_MIVO_TIME_INTEGRATION (not available with --format terse)"},
    {'\0', "ensure-time", "", false, false, "Treat a check that exceeds its critical time as failed"},
    {'\0', "shuffle", "", false, false, "Run tests in random order"},
    {'\0', "shuffle-seed", "SEED", false, false,
     "Run tests in random order; seed the random number generator with SEED"},
}};

// Sizes Words::values as well, so that a row's index in the table is also the index of its
// occurrences.
constexpr std::size_t option_count = options.size();

// The name used in messages: the long one, or the letter for a row such as Z that has no long
// name. The letter is written into the caller's storage because the returned view owns nothing, so
// storage must outlive the view.
std::string_view primary_name(const OptionRow& option, std::string& storage) {
    if (!option.long_name.empty()) return option.long_name;
    storage.assign(1, option.short_name);
    return storage;
}

// Each option's occurrences, in command-line order; a flag's occurrences hold empty values.
struct Words {
    // Indexed like the option table: values[i] belongs to options[i].
    std::array<std::vector<std::string>, option_count> values;
    std::vector<std::string> free;

    // Works for flags too, because split_words records an empty string for each time a flag is
    // given; it is the number of entries that counts, not their text.
    bool present(std::string_view long_name) const { return !of(long_name).empty(); }
    // A name that is not in the table gives the empty list, the same as an option that was not
    // given, so a misspelt name here goes unnoticed.
    const std::vector<std::string>& of(std::string_view long_name) const {
        for (std::size_t i = 0; i < option_count; ++i)
            if (options[i].long_name == long_name) return values[i];
        // Static because the function returns a reference, which must stay valid after the call.
        static const std::vector<std::string> none;
        return none;
    }
    // Needed for a row without a long name, which of() cannot tell apart by name.
    const std::vector<std::string>& of_short(char short_name) const {
        for (std::size_t i = 0; i < option_count; ++i)
            if (options[i].short_name == short_name) return values[i];
        static const std::vector<std::string> none;
        return none;
    }
    // Takes the first occurrence. For the options read this way it is also the only one, since
    // split_words refuses repeats of rows not marked repeatable.
    std::optional<std::string> value(std::string_view long_name) const {
        const auto& v = of(long_name);
        if (v.empty()) return std::nullopt;
        return v.front();
    }
};

// Gives the row index of an exact match; abbreviations are not accepted. The test for an empty
// long name keeps a word like "--=x", whose name part is empty, from matching the Z row.
std::optional<std::size_t> find_long(std::string_view name) {
    for (std::size_t i = 0; i < option_count; ++i)
        if (!options[i].long_name.empty() && options[i].long_name == name) return i;
    return std::nullopt;
}

// Rows without a letter hold '\0', so that value is excluded and a '\0' inside a word cannot match
// one of them.
std::optional<std::size_t> find_short(char name) {
    for (std::size_t i = 0; i < option_count; ++i)
        if (options[i].short_name != '\0' && options[i].short_name == name) return i;
    return std::nullopt;
}

// Splits the words into options and free words (the filters). Errors in the words themselves are reported as
// soon as they are met; an option given twice only once every word has been read.
std::optional<std::string> split_words(const std::vector<std::string>& args, Words& words) {
    // args[0] is the program's name, so the words start at 1.
    std::size_t i = 1;
    // Stores the argument of an option, either the text attached to it or the next word. It
    // captures i by reference and steps it over the word it uses, so the main loop does not read
    // that word again as an option or filter. Returns the error text, or nothing on success.
    auto take_argument = [&](std::size_t id, std::optional<std::string> attached,
                             std::string_view given_name) -> std::optional<std::string> {
        if (attached) {
            words.values[id].push_back(std::move(*attached));
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like: "--skip --exact" skips names
            // containing "--exact" and does not set the exact flag.
            words.values[id].push_back(args[++i]);
        } else {
            return tooling::fill("Argument to option '{}' missing", given_name);
        }
        return std::nullopt;
    };
    for (; i < args.size(); ++i) {
        const std::string& word = args[i];
        // After "--" the remaining words are filters even when they start with a dash.
        if (word == "--") {
            for (++i; i < args.size(); ++i) words.free.push_back(args[i]);
            break;
        }
        // An empty word and a lone "-" are filters too, and the size test comes first so that
        // word[1] can be read below.
        if (word.size() < 2 || word[0] != '-') {
            words.free.push_back(word);
            continue;
        }
        if (word[1] == '-') {
            std::string name = word.substr(2);
            std::optional<std::string> attached;
            // Only the first '=' separates: "--skip=a=b" gives the name "skip" and the value
            // "a=b". With "--skip=" the value is attached but empty, so the next word is not
            // consumed.
            if (auto eq = name.find('='); eq != std::string::npos) {
                attached = name.substr(eq + 1);
                name.resize(eq);
            }
            auto id = find_long(name);
            if (!id) return tooling::fill("Unrecognized option: '{}'", name);
            // An empty hint marks a flag, so the text shown in the help also decides whether the
            // parser expects an argument.
            if (options[*id].hint.empty()) {
                if (attached) return tooling::fill("Option '{}' does not take an argument", name);
                // The empty entry records that the flag was given.
                words.values[*id].emplace_back();
            } else if (auto error = take_argument(*id, std::move(attached), name)) {
                return error;
            }
            continue;
        }
        // A group of short options: "-hq"; an option that takes an argument ends the group, and the rest of
        // the word, if any, is its argument ("-Zunstable-options").
        for (std::size_t j = 1; j < word.size(); ++j) {
            auto id = find_short(word[j]);
            if (!id) return tooling::fill("Unrecognized option: '{}'", std::string(1, word[j]));
            // Flags let the group go on: "-hq" records h, then q. An option with an argument
            // leaves the loop instead, as the rest of the word is already used up.
            if (options[*id].hint.empty()) {
                words.values[*id].emplace_back();
                continue;
            }
            std::optional<std::string> attached;
            if (j + 1 < word.size()) attached = word.substr(j + 1);
            if (auto error = take_argument(*id, std::move(attached), std::string(1, word[j]))) return error;
            break;
        }
    }
    // Runs after the loop, so "--list --list --bogus" reports the unknown option and not the
    // repeat. With several repeated options, the one highest in the table is named.
    for (std::size_t id = 0; id < option_count; ++id) {
        if (!options[id].repeatable && words.values[id].size() > 1) {
            std::string storage;
            return tooling::fill("Option '{}' given more than once", primary_name(options[id], storage));
        }
    }
    return std::nullopt;
}

// The shared end of the refusals for locked options; each message puts the option's name in front
// of it.
constexpr std::string_view unlock_hint =
    "is only accepted when unstable options are unlocked (-Z unstable-options with NATIVE_MIVO_UNSTABLE set)";

// Reads "WARN_MS,CRITICAL_MS" and returns the error text on failure. out is written only on
// success, so the caller's defaults survive a refusal. "500,2000" gives 500 and 2000, and equal
// numbers are accepted.
std::optional<std::string> parse_thresholds(const std::string& text, TimeThresholds& out) {
    auto comma = text.find(',');
    auto problem = tooling::fill(
        "{} is `{}`, should be \"WARN_MS,CRITICAL_MS\": two whole numbers of milliseconds, "
        "the first not above the second.",
        env_time_integration, text);
    if (comma == std::string::npos) return problem;
    auto warn = parse_number(std::string_view(text).substr(0, comma), std::numeric_limits<std::uint64_t>::max());
    // The split is at the first comma, so in "1,2,3" this part is "2,3" and fails on its comma.
    // Spaces around the numbers are refused in the same way.
    auto critical = parse_number(std::string_view(text).substr(comma + 1), std::numeric_limits<std::uint64_t>::max());
    if (!warn.value || !critical.value || *warn.value > *critical.value) return problem;
    out = {*warn.value, *critical.value};
    return std::nullopt;
}

}  // namespace

// The view stays valid for the whole program, since the table has static storage.
std::span<const OptionRow> option_table() { return std::span(options.data(), option_count); }

// Exactly one of value and error is filled in. max must be at least 9, or the subtraction in the
// overflow test would wrap.
ParsedNumber parse_number(std::string_view text, std::uint64_t max) {
    ParsedNumber parsed;
    if (text.empty()) {
        parsed.error = "cannot parse integer from empty string";
        return parsed;
    }
    std::string_view digits = text;
    // A lone "+" is kept and then refused as an invalid digit, not treated as an empty number.
    if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            parsed.error = "invalid digit found in string";
            return parsed;
        }
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never passes max or wraps. With max 255 and value 25,
        // the digit 5 gives (255 - 5) / 10 = 25 and is accepted as 255, while 6 gives 249 / 10 =
        // 24 and is too large. The loop still runs on after that, so a later non-digit is reported
        // in preference to the size.
        if (too_large || value > (max - digit) / 10) too_large = true;
        else value = value * 10 + digit;
    }
    if (too_large) {
        parsed.error = "number too large to fit in target type";
        return parsed;
    }
    parsed.value = value;
    return parsed;
}

// args includes the program's name as its first word. The outcome starts as Kind::run, and only
// the help and error branches change it.
OptionsOutcome parse_options(const std::vector<std::string>& args, const EnvReader& env, unsigned hardware_threads) {
    OptionsOutcome outcome;
    RunOptions& o = outcome.options;
    // Returns a copy of the outcome, so each caller can refuse in one return statement. The
    // options filled in up to then remain in it and mean nothing for an error.
    auto error = [&](std::string text) {
        outcome.kind = OptionsOutcome::Kind::error;
        outcome.text = std::move(text);
        return outcome;
    };

    Words words;
    if (auto problem = split_words(args, words)) return error(std::move(*problem));

    // Help comes before the values are checked, so "--help --color pink" prints the help, while an
    // unknown option beside --help has already been refused by split_words.
    if (words.present("help")) {
        outcome.kind = OptionsOutcome::Kind::help;
        outcome.text = help_text(args.empty() ? std::string_view("...") : std::string_view(args[0]));
        return outcome;
    }

    // -Z is refused outright unless the marker variable holds text; with it, only one value is known.
    for (const std::string& value : words.of_short('Z')) {
        // Read only when -Z is given; without it the marker variable has no effect.
        auto marker = env(env_unstable);
        if (!marker || !tooling::is_valid_utf8(*marker)) {
            return error(tooling::fill("the option `Z` needs an unstable build: it is accepted only while {} is set",
                                       env_unstable));
        }
        if (value != "unstable-options") return error("Unrecognized option to `Z`");
        o.unstable = true;
    }

    // Sets the flag and refuses it while the unstable options are locked. It must run after the -Z
    // loop above; where -Z stands on the command line does not matter.
    auto gated_flag = [&](std::string_view name, bool& flag) -> std::optional<std::string> {
        flag = words.present(name);
        if (flag && !o.unstable) return tooling::fill("The \"{}\" flag {}", name, unlock_hint);
        return std::nullopt;
    };
    if (auto e = gated_flag("force-run-in-process", o.force_run_in_process)) return error(*e);
    if (auto e = gated_flag("exclude-should-panic", o.exclude_should_panic)) return error(*e);
    if (auto e = gated_flag("fail-fast", o.fail_fast)) return error(*e);
    if (auto e = gated_flag("report-time", o.report_time)) return error(*e);
    if (auto e = gated_flag("ensure-time", o.ensure_time)) return error(*e);
    if (auto e = gated_flag("shuffle", o.shuffle)) return error(*e);
    if (auto seed = words.value("shuffle-seed")) {
        if (!o.unstable) return error(tooling::fill("The \"shuffle-seed\" option {}", unlock_hint));
        auto parsed = parse_number(*seed, std::numeric_limits<std::uint64_t>::max());
        if (!parsed.value)
            return error(tooling::fill("argument for --shuffle-seed must be a number (error: {})", parsed.error));
        o.shuffle_seed = parsed.value;
    }
    // The shuffle variables are ignored, not refused, while the unstable options are locked.
    if (o.unstable) {
        // Any value other than "0" turns shuffling on, an empty one included.
        if (auto value = env(env_shuffle); !o.shuffle && value && *value != "0") o.shuffle = true;
        // A seed from the command line wins, and the variable's text is then not checked.
        if (auto value = env(env_shuffle_seed); !o.shuffle_seed && value) {
            auto parsed = parse_number(*value, std::numeric_limits<std::uint64_t>::max());
            if (!parsed.value) return error(tooling::fill("{} is `{}`, should be a number.", env_shuffle_seed, *value));
            o.shuffle_seed = parsed.value;
        }
    }
    // A seed from either source implies shuffling, so this has to follow both.
    if (o.shuffle_seed) o.shuffle = true;
    // The thresholds variable is read only when one of these flags needs it, so a malformed value
    // does not stop other runs. time_thresholds stays unset without them, which also tells the
    // reporter to show no times.
    if (o.report_time || o.ensure_time) {
        TimeThresholds thresholds = default_integration_thresholds;
        if (auto value = env(env_time_integration)) {
            if (auto problem = parse_thresholds(*value, thresholds)) return error(std::move(*problem));
        }
        o.time_thresholds = thresholds;
    }

    bool include_ignored = words.present("include-ignored");
    bool ignored = words.present("ignored");
    if (include_ignored && ignored) return error("the options --include-ignored and --ignored are mutually exclusive");
    o.run_ignored = include_ignored ? RunIgnored::yes : ignored ? RunIgnored::only : RunIgnored::no;

    // Checked here even for a listing, but applied only in the run part below.
    std::optional<std::size_t> threads;
    if (auto value = words.value("test-threads")) {
        // Bounded by the range of size_t, so the cast below cannot lose digits.
        auto parsed = parse_number(*value, std::numeric_limits<std::size_t>::max());
        if (!parsed.value)
            return error(tooling::fill("argument for --test-threads must be a number > 0 (error: {})", parsed.error));
        if (*parsed.value == 0) return error("argument for --test-threads must not be 0");
        threads = static_cast<std::size_t>(*parsed.value);
    }

    if (auto value = words.value("color")) {
        if (*value == "auto") o.color = ColorConfig::automatic;
        else if (*value == "always") o.color = ColorConfig::always;
        else if (*value == "never") o.color = ColorConfig::never;
        else return error(tooling::fill("argument for --color must be auto, always, or never (was {})", *value));
    }

    // --quiet is applied first, so an explicit --format overrides it: "-q --format pretty" gives
    // the pretty format.
    if (words.present("quiet")) o.format = Format::terse;
    if (auto value = words.value("format")) {
        if (*value == "pretty") o.format = Format::pretty;
        else if (*value == "terse") o.format = Format::terse;
        else if (*value == "json" || *value == "junit") {
            if (!o.unstable) return error(tooling::fill("The \"{}\" format {}", *value, unlock_hint));
            o.format = *value == "json" ? Format::json : Format::junit;
        } else {
            return error(tooling::fill("argument for --format must be pretty, terse, json or junit (was {})", *value));
        }
    }
    // Tests the final format, which covers both --quiet and --format terse.
    if (o.report_time && o.format == Format::terse)
        return error("the option --report-time is not available with the terse format");

    o.filters = words.free;
    o.exact = words.present("exact");
    o.skips = words.of("skip");
    o.list = words.present("list");
    // --bench alone turns the tests off; together with --test they still run.
    o.run_tests = !words.present("bench") || words.present("test");
    o.show_output = words.present("show-output");
    o.logfile = words.value("logfile");
    o.capture = !words.present("no-capture") && !words.present("nocapture");
    // The variable can only switch capturing off; "0" leaves the decision to the flags.
    if (auto value = env(env_nocapture); value && *value != "0") o.capture = false;

    // What only a run needs is read only for a run: a listing works whatever these variables hold.
    if (!o.list) {
        // The option comes first, then the variable, then the hardware. A malformed variable is
        // not looked at when the option is given.
        if (threads) {
            o.test_threads = *threads;
        } else if (auto value = env(env_test_threads)) {
            auto parsed = parse_number(*value, std::numeric_limits<std::size_t>::max());
            if (!parsed.value || *parsed.value == 0)
                return error(tooling::fill("{} is `{}`, should be a positive integer.", env_test_threads, *value));
            o.test_threads = static_cast<std::size_t>(*parsed.value);
        } else {
            // A hardware count of zero, which the standard library uses for an unknown number,
            // becomes one worker.
            o.test_threads = hardware_threads == 0 ? 1 : hardware_threads;
        }
        // Empty counts as unset, as for the other variables.
        if (auto value = env(tooling::timeout_variable); value && !value->empty()) {
            std::optional<unsigned> seconds = tooling::parse_timeout(*value);
            // Separates the two refusals: text made only of digits that still fails to parse is
            // too large, while other text is malformed. The value is not empty here, so all_of
            // cannot succeed on nothing.
            bool digits = std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!seconds && digits) {
                return error(
                    tooling::fill("{} is `{}`, more than the longest bound the suite keeps ({} seconds; "
                                  "0 for no bound).",
                                  tooling::timeout_variable, *value, std::numeric_limits<unsigned>::max()));
            }
            if (!seconds) {
                return error(tooling::fill("{} is `{}`, should be a whole number of seconds (0 for no bound).",
                                           tooling::timeout_variable, *value));
            }
            o.check_timeout_seconds = *seconds;
        }
        if (auto value = env(tooling::time_scale_variable); value && !value->empty()) {
            std::optional<double> factor = tooling::parse_time_scale(*value);
            // Factors below 1 are refused, so the scale can lengthen times but not shorten them.
            if (!factor || *factor < 1) {
                return error(tooling::fill("{} is `{}`, should be a number of at least 1 (such as 3 or 1.5).",
                                           tooling::time_scale_variable, *value));
            }
            if (*factor > tooling::largest_time_scale) {
                return error(tooling::fill("{} is `{}`, more than the largest factor the suite takes ({}).",
                                           tooling::time_scale_variable, *value,
                                           static_cast<int>(tooling::largest_time_scale)));
            }
            o.time_scale = *factor;
        }
        // An empty value counts as unset, so that a CI template can leave it blank.
        if (auto value = env(env_artifacts); value && !value->empty()) o.artifacts = platform::path_from_utf8(*value);
        if (auto value = env(env_ctest_run); value && !value->empty()) {
            if (!valid_ctest_run(*value))
                return error(tooling::fill("{} is `{}`, should be 1 to 64 letters, digits, '-', '_' or '.'.",
                                           env_ctest_run, *value));
            o.ctest_run = *value;
        }
    }
    // Outside the run part, so it applies to a listing as well.
    if (auto value = env(env_no_color); value && !value->empty()) o.no_color = true;
    return outcome;
}

}  // namespace suite
