// The terse report: one character per result, failed checks named on lines of their own.
#pragma once

#include "suite/harness/console.h"
#include "suite/harness/events.h"
#include "suite/harness/options.h"

namespace suite {

// Result characters per line before the line is ended with the progress " {}/{}".
inline constexpr std::size_t terse_line_width = 87;

class TerseReporter : public RunListener {
public:
    TerseReporter(Console& console, const RunOptions& options) : console_(console), options_(options) {}

    void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) override;
    void check_started(const Check&) override {}
    void check_long_running(const Check& check, unsigned seconds) override;
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    void run_finished(const RunSummary& summary) override;

private:
    // Ends a line that holds result characters with the progress so far.
    void end_line();

    Console& console_;
    const RunOptions& options_;
    std::size_t total_ = 0;
    std::size_t results_ = 0;  // results reported so far
    std::size_t on_line_ = 0;  // result characters on the current line
};

}  // namespace suite
