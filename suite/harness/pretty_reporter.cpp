/*
 * Writes the human-readable report to a Console as the run's events arrive: a header, a line per
 * check, then the closing sections and the summary. PrettyReporter holds references to the console
 * and the options, which must outlive it, and leaves the text to free functions that other reports
 * can share. The number of test threads decides whether a check's name is written when it starts
 * or when it finishes, so the two handlers must agree on that test.
 */
#include "suite/harness/pretty_reporter.h"

#include "suite/harness/report_text.h"
#include "tooling/format.h"
#include "tooling/utf8.h"

#include <algorithm>
#include <cstdio>

using tooling::fill;

namespace suite {

// Only a count of one takes the singular; zero gives "running 0 tests".
void write_run_header(Console& console, std::size_t selected, std::optional<std::uint64_t> shuffle_seed) {
    console.write(fill("\nrunning {} {}\n", selected, selected == 1 ? "test" : "tests"));
    if (shuffle_seed) console.write(fill("shuffle seed: {}\n", *shuffle_seed));
}

// Writes no line end, so that the caller can add the time after the word.
void write_result_word(Console& console, const CheckOutcome& outcome) {
    using R = CheckOutcome::Result;
    switch (outcome.result) {
    case R::ok: console.coloured("ok", Colour::green); break;
    case R::failed: console.coloured("FAILED", Colour::red); break;
    case R::time_limit_exceeded:
        console.coloured("FAILED", Colour::red);
        console.write(" (time limit exceeded)");
        break;
    case R::ignored:
        console.coloured("ignored", Colour::yellow);
        if (!outcome.message.empty()) console.write(fill(", {}", outcome.message));
        break;
    }
}

// Starts with a space because it follows the result word on the same line.
void write_exec_time(Console& console, const CheckOutcome& outcome, const TimeThresholds& thresholds) {
    if (outcome.result == CheckOutcome::Result::ignored) return;
    console.write(" ");
    std::string text = fill("<{}s>", seconds_text(outcome.exec_time, 3));
    // Critical is tested first, since a time above it is also above warn. With thresholds of 60000
    // and 120000 ms, 75 s is yellow and exactly 120 s is red.
    if (outcome.exec_time >= std::chrono::milliseconds(thresholds.critical_ms)) console.coloured(text, Colour::red);
    else if (outcome.exec_time >= std::chrono::milliseconds(thresholds.warn_ms)) console.coloured(text, Colour::yellow);
    else console.write(text);
}

// Writes the heading twice: first above the captured outputs, then above the list of names. Checks
// without output appear only in the list.
void write_outputs_section(Console& console, std::string_view heading, const std::vector<FinishedCheck>& checks) {
    console.write(fill("\n{}:\n", heading));
    std::vector<std::string_view> names;
    // Puts one blank line between the heading and the first block, and none when no check has
    // output.
    bool first_block = true;
    for (const FinishedCheck& finished : checks) {
        names.push_back(finished.check->name);
        if (finished.outcome.output.empty()) continue;
        // Block by block, each output as it is when it is valid UTF-8 (as it almost always is): an output that
        // quotes a flood is not copied again to be shown.
        if (first_block) console.write("\n");
        first_block = false;
        console.write(fill("---- {} stdout ----\n", finished.check->name));
        if (tooling::is_valid_utf8(finished.outcome.output)) console.write(finished.outcome.output);
        else console.write(tooling::decode_utf8_lossy(finished.outcome.output));
        console.write("\n");
    }
    console.write(fill("\n{}:\n", heading));
    // Only the names are sorted; the output blocks keep the order of the vector. The names are
    // views into the checks, so sorting copies no text.
    std::sort(names.begin(), names.end());
    for (std::string_view name : names) console.write(fill("    {}\n", name));
}

// Only the failed count decides the word, so a run in which no check was selected is "ok".
void write_summary(Console& console, const RunSummary& summary) {
    console.write("\ntest result: ");
    if (summary.failed == 0) console.coloured("ok", Colour::green);
    else console.coloured("FAILED", Colour::red);
    std::string seconds = seconds_text(summary.elapsed, 2);
    console.write(fill(". {} passed; {} failed; {} ignored; {} measured; {} filtered out; finished in {}s\n\n",
                       summary.passed, summary.failed, summary.ignored, summary.measured, summary.filtered_out,
                       seconds));
}

void PrettyReporter::run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) {
    write_run_header(console_, selected, shuffle_seed);
}

void PrettyReporter::check_started(const Check& check) {
    // With one worker the name is shown while the check runs; with more, lines come in completion order.
    if (options_.test_threads == 1) console_.write(fill("test {} ... ", check_label(check)));
}

// With one worker this follows the unfinished "test NAME ... " on the same line, and the result
// word then lands on the next line.
void PrettyReporter::check_long_running(const Check& check, unsigned seconds) {
    console_.write(fill("test {} has been running for over {} seconds\n", check.name, seconds));
}

void PrettyReporter::check_finished(const Check& check, const CheckOutcome& outcome) {
    // The counterpart of check_started: with several workers the name and result are written
    // together, so lines of different checks do not mix.
    if (options_.test_threads != 1) console_.write(fill("test {} ... ", check_label(check)));
    write_result_word(console_, outcome);
    // Set with --report-time and also with --ensure-time, so either one shows the times.
    if (options_.time_thresholds) write_exec_time(console_, outcome, *options_.time_thresholds);
    console_.write("\n");
}

void PrettyReporter::run_finished(const RunSummary& summary) { write_closing_sections(console_, summary, options_); }

void write_closing_sections(Console& console, const RunSummary& summary, const RunOptions& options) {
    // With --show-output the section appears even when no check succeeded, while the failures
    // section needs at least one failure.
    if (options.show_output) write_outputs_section(console, "successes", summary.successes);
    if (!summary.failures.empty()) write_outputs_section(console, "failures", summary.failures);
    write_summary(console, summary);
}

}  // namespace suite
