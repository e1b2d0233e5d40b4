#include "suite/harness/terse_reporter.h"

#include "suite/harness/pretty_reporter.h"
#include "suite/harness/report_text.h"
#include "tooling/format.h"

namespace suite {

void TerseReporter::run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) {
    total_ = selected;
    write_run_header(console_, selected, shuffle_seed);
}

void TerseReporter::end_line() {
    if (on_line_ == 0) return;
    console_.write(tooling::fill(" {}/{}\n", results_, total_));
    on_line_ = 0;
}

void TerseReporter::check_long_running(const Check& check, unsigned seconds) {
    end_line();
    console_.write(tooling::fill("test {} has been running for over {} seconds\n", check.name, seconds));
}

void TerseReporter::check_finished(const Check& check, const CheckOutcome& outcome) {
    using R = CheckOutcome::Result;
    if (outcome.counts_as_failure()) {
        // A failure names its check at once, on a line of its own, so it is seen before the run ends.
        end_line();
        ++results_;
        console_.write(tooling::fill("{} --- ", check_label(check)));
        console_.coloured("FAILED", Colour::red);
        console_.write("\n");
        return;
    }
    ++results_;
    ++on_line_;
    if (outcome.result == R::ignored) console_.coloured("i", Colour::yellow);
    else console_.coloured(".", Colour::green);
    if (on_line_ == terse_line_width) end_line();
}

void TerseReporter::run_finished(const RunSummary& summary) { write_closing_sections(console_, summary, options_); }

}  // namespace suite
