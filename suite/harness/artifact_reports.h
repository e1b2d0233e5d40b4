// The run's reports in the artifacts directory, beside whatever the console shows: DIR/report.jsonl (the json
// report) and DIR/junit.xml (named after the check under CTest: artifact_runs.h), each written whole, by
// rename, however the run ends: after the console's report when it finishes, and also when it is interrupted
// or gives up on an output error. A report that cannot be written never ends the run: it is noted
// (note_write_error) and told after the console's report.
//
// The junit document, unlike the console's, carries when and where the run happened and what was run:
//   <testsuite name="native_mivo" ... errors="1" timestamp="2026-12-14T12:00:00" hostname="ci-7">
//     <properties><property name="tool_path" value="/usr/bin/mivo"/></properties>
//     <testcase ...><failure type="assert" message="...">output</failure><system-out>transcript</system-out>
//     <testcase ...><error type="timed out" message="...">output</error><system-out>transcript</system-out>
//     <testcase ...><error type="interrupted" message="the run was interrupted while this check ran"/>
//     <testcase ...><skipped message="the run was interrupted before this check started"/>
// <failure> is an expectation that did not hold; <error> a run the suite had to end, or never had, and a
// check the end of the run stopped. A run that ends early lists every selected check, those it never started
// as skipped, so that `tests` is the number selected.
#pragma once

#include "suite/harness/artifact_runs.h"
#include "suite/harness/console.h"
#include "suite/harness/events.h"
#include "suite/harness/json_reporter.h"
#include "suite/harness/junit_reporter.h"
#include "suite/harness/options.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

// How a run ended before it finished, as its reports say it.
struct EarlyEnd {
    std::string_view cause;       // completes "the run ... while this check ran"
    std::string_view json_event;  // the event of the json report's last line
};
inline constexpr EarlyEnd by_interruption{"was interrupted", "interrupted"};
inline constexpr EarlyEnd by_output_error{"ended on an output error", "output error"};
inline constexpr EarlyEnd by_suite_error{"ended on an error of the suite", "suite error"};

class ArtifactReports : public RunListener {
public:
    // `selected`: the checks of the run, in the order they start.
    ArtifactReports(ReportFiles files, std::vector<const Check*> selected, const RunOptions& options);

    void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) override;
    void check_started(const Check& check) override;
    void check_long_running(const Check& check, unsigned seconds) override;
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    // Completes the reports; they are written by write(), once the console's report is out.
    void run_finished(const RunSummary& summary) override;

    // Writes both files, once; what cannot be written is noted.
    void write() noexcept;

    // The run is ending early (`how`) while `running` were running: both files, those checks as interrupted and
    // the ones never started as skipped. A run that had finished is written as it finished. Once only.
    void ended_early(const std::vector<std::string>& running, const EarlyEnd& how) noexcept;

private:
    JunitRun junit_run(std::chrono::nanoseconds elapsed) const;
    void write_files(const std::string& junit) noexcept;

    ReportFiles files_;
    std::vector<const Check*> selected_;
    const RunOptions& options_;
    std::mutex mutex_;  // events come from the coordinator, the interruption from a thread of its own
    std::string jsonl_;
    Console json_console_;
    JsonReporter json_;
    std::optional<std::uint64_t> shuffle_seed_;
    std::string timestamp_;
    std::string host_;
    std::chrono::steady_clock::time_point started_at_{};
    std::chrono::nanoseconds elapsed_{0};
    std::vector<const Check*> started_;
    std::map<const Check*, CheckOutcome> outcomes_;
    bool finished_ = false;
    bool written_ = false;
};

// Makes `reports` what an interruption of the run writes, for the lifetime of the hook.
class InterruptionReportHook {
public:
    explicit InterruptionReportHook(ArtifactReports* reports);
    ~InterruptionReportHook();
    InterruptionReportHook(const InterruptionReportHook&) = delete;
    InterruptionReportHook& operator=(const InterruptionReportHook&) = delete;
};

// For the interruption: writes the hooked reports, if any, with `running` as interrupted.
void write_interrupted_reports(const std::vector<std::string>& running) noexcept;

}  // namespace suite
