#include "suite/harness/help.h"

#include "suite/harness/options.h"
#include "tooling/format.h"

namespace suite {

namespace {

// Descriptions start in this column; an option whose own text reaches it puts its description on the next line.
constexpr std::size_t description_column = 24;

std::string option_row(const OptionRow& option) {
    std::string row = "    ";
    if (option.short_name != '\0') {
        row += '-';
        row += option.short_name;
        row += option.long_name.empty() ? " " : ", ";
    } else {
        row += "    ";
    }
    if (!option.long_name.empty()) {
        row += "--";
        row.append(option.long_name);
        if (!option.hint.empty()) row += ' ';
    }
    row.append(option.hint);
    const std::string indent(description_column, ' ');
    if (row.size() < description_column) row.append(description_column - row.size(), ' ');
    else row += "\n" + indent;
    std::string_view help = option.help;
    for (std::size_t line_end; (line_end = help.find('\n')) != std::string_view::npos;) {
        row.append(help.substr(0, line_end));
        row += "\n" + indent;
        help.remove_prefix(line_end + 1);
    }
    row.append(help);
    row += '\n';
    return row;
}

constexpr std::string_view explanation = R"(
The FILTER strings are tested against the name of every check, and only the
checks whose names contain a filter are run (with --exact, whose names equal
one). Several filters may be given; a check that matches any of them is run.

By default, all checks are run in parallel. This can be altered with the
--test-threads flag or the NATIVE_MIVO_TEST_THREADS environment variable when
running checks (set it to 1).

By default, the checks are run in alphabetical order. Use --shuffle or set
NATIVE_MIVO_SHUFFLE to run them in random order. The report names the shuffle
seed it used; pass it to --shuffle-seed (or set NATIVE_MIVO_SHUFFLE_SEED) to run
the checks in the same order again.

All checks have their standard output and standard error captured by default.
This can be overridden with the --no-capture flag or by setting the
NATIVE_MIVO_NOCAPTURE environment variable to a value other than "0".

The unstable options (--force-run-in-process, --exclude-should-panic,
--fail-fast, --report-time, --ensure-time, --shuffle, --shuffle-seed and the
formats json and junit) are accepted only with -Z unstable-options, which in
turn is accepted only while NATIVE_MIVO_UNSTABLE is set (to any value, the
empty one included).

Checks are declared as rows of the check registry (suite/registry.cpp), kept in
name order: each row gives a check's name, the line of the source that defines
it, and the function that runs it. A check passes by returning and fails at its
first expectation that does not hold; a failing check never stops the others.
This suite is native_mivo {}.

Environment variables:
    NATIVE_MIVO_TEST_THREADS      number of worker threads when --test-threads
                                  is not given (a positive integer)
    NATIVE_MIVO_NOCAPTURE         any value but "0" turns capture off, as
                                  --no-capture does
    NATIVE_MIVO_UNSTABLE          when set, -Z unstable-options is accepted
    NATIVE_MIVO_SHUFFLE           with unstable options unlocked, any value but
                                  "0" runs the checks in random order
    NATIVE_MIVO_SHUFFLE_SEED      with unstable options unlocked, the seed of
                                  the random order (a number)
    NATIVE_MIVO_TIME_INTEGRATION  "WARN_MS,CRITICAL_MS": the time thresholds of
                                  --report-time and --ensure-time, in
                                  milliseconds (default 60000,120000)
    NATIVE_MIVO_TIMEOUT           seconds that a check, all its waits on the
                                  tool together, may last before it fails
                                  (default 120; 0: no bound)
    NATIVE_MIVO_TIME_SCALE        a factor of at least 1 (default 1) that
                                  stretches the poll checks' pauses and
                                  windows, for slow machines and tools
    NATIVE_MIVO_ARTIFACTS         a directory for what failed checks leave
                                  (transcript, home, reproducer) and for
                                  junit.xml and report.jsonl of the run; a
                                  run first removes earlier runs' reports
    NATIVE_MIVO_CTEST_RUN         set by the tests that CTest runs: the ctest
                                  run a check is part of; its reports are then
                                  junit-NAME.xml and report-NAME.jsonl
    NO_COLOR                      when set and not empty, --color auto does
                                  not colour
)";

}  // namespace

std::string help_text(std::string_view program) {
    std::string text = tooling::fill("Usage: {} [OPTIONS] [FILTERS...]\n\nOptions:\n", program);
    for (const OptionRow& option : option_table())
        if (!option.hidden) text += option_row(option);
    // The version names the checks a report stands for; the build fixes it from the project's.
    text += tooling::fill(explanation, NATIVE_MIVO_VERSION);
    return text;
}

}  // namespace suite
