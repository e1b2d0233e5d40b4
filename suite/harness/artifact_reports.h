// The run's reports in the artifacts directory, beside whatever the console shows: DIR/report.jsonl (the json
// report) and DIR/junit.xml (named after the check under CTest: artifact_runs.h), each written whole, by
// rename, when the run ends, also when it is interrupted.
//
// The junit document, unlike the console's, carries when and where the run happened and what was run:
//   <testsuite name="native_mivo" ... errors="1" timestamp="2026-12-14T12:00:00" hostname="ci-7">
//     <properties><property name="tool_path" value="/usr/bin/mivo"/></properties>
//     <testcase ...><failure type="assert" message="...">output</failure><system-out>transcript</system-out>
//     <testcase ...><error type="timed out" message="...">output</error><system-out>transcript</system-out>
//     <testcase ...><error type="interrupted" message="the run was interrupted while this check ran"/>
// <failure> is an expectation that did not hold; <error> a run the suite had to end, or never had, and a
// check the interruption stopped.
#pragma once

#include "suite/harness/artifact_runs.h"
#include "suite/harness/console.h"
#include "suite/harness/events.h"
#include "suite/harness/json_reporter.h"
#include "suite/harness/options.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace suite {

class ArtifactReports : public RunListener {
public:
    ArtifactReports(ReportFiles files, const RunOptions& options);

    void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) override;
    void check_started(const Check& check) override;
    void check_long_running(const Check& check, unsigned seconds) override;
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    void run_finished(const RunSummary& summary) override;

    // The run is ending by an interruption while `running` were running: both files, those checks as
    // interrupted. Nothing once the run has finished.
    void interrupted(const std::vector<std::string>& running) noexcept;

private:
    std::string junit_document(std::chrono::nanoseconds elapsed, const std::vector<std::string>& interrupted) const;
    void write_files(const std::string& junit) const;

    ReportFiles files_;
    const RunOptions& options_;
    std::mutex mutex_;  // events come from the coordinator, the interruption from a thread of its own
    std::string jsonl_;
    Console json_console_;
    JsonReporter json_;
    std::optional<std::uint64_t> shuffle_seed_;
    std::string timestamp_;
    std::string host_;
    std::chrono::steady_clock::time_point started_at_{};
    std::vector<const Check*> started_;
    std::map<const Check*, CheckOutcome> outcomes_;
    bool finished_ = false;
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
