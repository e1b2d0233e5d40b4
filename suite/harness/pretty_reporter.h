// The human report: a line per check, the failures section and the summary.
#pragma once

#include "suite/harness/console.h"
#include "suite/harness/events.h"
#include "suite/harness/options.h"

namespace suite {

class PrettyReporter : public RunListener {
public:
    PrettyReporter(Console& console, const RunOptions& options) : console_(console), options_(options) {}

    void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) override;
    void check_started(const Check& check) override;
    void check_long_running(const Check& check, unsigned seconds) override;
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    void run_finished(const RunSummary& summary) override;

private:
    Console& console_;
    const RunOptions& options_;
};

// Pieces shared by the pretty and terse reports.
void write_run_header(Console& console, std::size_t selected, std::optional<std::uint64_t> shuffle_seed);
void write_result_word(Console& console, const CheckOutcome& outcome);
void write_outputs_section(Console& console, std::string_view heading, const std::vector<FinishedCheck>& checks);
void write_summary(Console& console, const RunSummary& summary);
// The successes (with --show-output) and failures sections, then the summary.
void write_closing_sections(Console& console, const RunSummary& summary, const RunOptions& options);
// " <0.123s>", coloured yellow from the warn and red from the critical threshold on; nothing for an ignored check.
void write_exec_time(Console& console, const CheckOutcome& outcome, const TimeThresholds& thresholds);

}  // namespace suite
