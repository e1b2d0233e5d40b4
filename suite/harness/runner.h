// Runs the selected checks on up to N worker threads, each check on a thread of its own that bears its name,
// and hands every event to the listener on the calling (coordinating) thread.
#pragma once

#include "suite/harness/events.h"
#include "suite/harness/options.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace suite {

// A failure of the harness itself (not of a check) that ends the run, with the text to print.
class HarnessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A worker thread could not be created; its text is the whole line to print.
class ThreadSpawnError : public HarnessError {
public:
    using HarnessError::HarnessError;
};

RunSummary run_checks(const std::vector<const Check*>& selected, std::size_t filtered_out, const RunOptions& options,
                      RunListener& listener);

// Runs one check's entry on the calling thread and judges it; exposed for the report tests.
CheckOutcome run_one(const Check& check, const RunOptions& options);

// For an interrupted run: stops every run's reporting for good (no check starts and no result is reported
// after it; a report being written is given a moment to finish) and returns the names of the checks that
// were running, in start order.
std::vector<std::string> stop_reporting();

// The names of the checks running now (started and not yet reported), in start order.
std::vector<std::string> running_checks();

// How long a check may run before the one-time notice, with more than one worker thread.
inline constexpr unsigned long_running_seconds = 60;

}  // namespace suite
