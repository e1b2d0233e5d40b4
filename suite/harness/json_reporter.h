// The json report: one JSON object per line, written as each event happens, for tools that follow a run.
//
//   { "type": "suite", "event": "started", "test_count": 3, "tool_path": "/opt/mivo/bin/mivo" }
//                                                       (+ "shuffle_seed" before "tool_path" when shuffled)
//   { "type": "test", "event": "started", "name": "a" }
//   { "type": "test", "event": "timeout", "name": "a" }                       (the long-running notice)
//   { "type": "test", "name": "a", "event": "ok", "exec_time": 0.012 }       (+ "stdout" with --show-output)
//   { "type": "test", "name": "b", "event": "failed", "exec_time": 0.034, "stdout": "...", "message": "..." }
//                                                       (+ "reason": "time limit exceeded" with --ensure-time)
//   { "type": "test", "name": "c", "event": "ignored" }                       (+ "message": the ignore message)
//   { "type": "suite", "event": "failed", "passed": 1, "failed": 1, "ignored": 1, "measured": 0,
//     "filtered_out": 19, "exec_time": 0.051 }                                (event "ok" when nothing failed)
#pragma once

#include "suite/harness/console.h"
#include "suite/harness/events.h"
#include "suite/harness/options.h"

#include <vector>

namespace suite {

class JsonReporter : public RunListener {
public:
    JsonReporter(Console& console, const RunOptions& options) : console_(console), options_(options) {}

    void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) override;
    void check_started(const Check& check) override;
    void check_long_running(const Check& check, unsigned seconds) override;
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    void run_finished(const RunSummary& summary) override;

private:
    Console& console_;
    const RunOptions& options_;
};

// The listing in json:
//   { "type": "suite", "event": "discovery" }
//   { "type": "test", "event": "discovered", "name": "a", "ignore": false, "ignore_message": "",
//     "source_path": "tests\\native_mivo", "start_line": 80, "start_col": 4, "end_line": 80, "end_col": 16 }
//   { "type": "suite", "event": "completed", "tests": 1, "benchmarks": 0, "total": 1, "ignored": 0 }
void write_json_listing(Console& console, const std::vector<const Check*>& checks);

}  // namespace suite
