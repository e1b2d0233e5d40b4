// The junit report: one JUnit XML document, written when the run ends, for CI servers.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <testsuites>
//     <testsuite name="native_mivo" package="native_mivo" id="0" tests="3" failures="1" errors="0"
//                skipped="1" time="0.051">
//       <properties>
//         <property name="tool_path" value="/opt/mivo/bin/mivo"/>               (the tool judged)
//         <property name="shuffle_seed" value="42"/>                            (only when shuffled)
//       </properties>
//       <testcase classname="integration" name="a" time="0.012"/>
//       <testcase classname="integration" name="b" time="0.034">
//         <failure type="assert" message="the full failure message">what the check printed</failure>
//       </testcase>
//       <testcase classname="integration" name="c" time="0.000"><skipped/></testcase>
//     </testsuite>
//   </testsuites>
//
// Test cases come in start order (the selection's order, shuffled or not), so that a report does not depend on
// the number of threads. With --show-output a passing check's output is its <system-out>.
#pragma once

#include "suite/harness/console.h"
#include "suite/harness/events.h"
#include "suite/harness/options.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace suite {

// What a document says beyond its checks' outcomes.
struct JunitRun {
    std::chrono::nanoseconds elapsed{0};
    std::optional<std::uint64_t> shuffle_seed;
    bool show_output = false;
    // The artifacts directory's document only: when and where the run happened, a failed check's transcript,
    // an <error> for a run the suite ended, and the checks an interruption stopped (those of `started` that
    // have no outcome).
    bool detailed = false;
    std::string timestamp;
    std::string host;
    std::vector<std::string> interrupted;
    std::string interrupted_message = "the run was interrupted while this check ran";
    // A run that ended early lists the checks it never started too, as skipped with this message.
    std::optional<std::string> not_started_message;
    std::optional<std::string> ctest_run;  // the ctest run this process is one check of
};

// The whole document over the checks in start order; a check without an outcome is left out, unless it is one
// of the interrupted or the run names the checks it never started.
std::string junit_document(const std::vector<const Check*>& started,
                           const std::map<const Check*, CheckOutcome>& outcomes, const JunitRun& run);

class JunitReporter : public RunListener {
public:
    JunitReporter(Console& console, const RunOptions& options) : console_(console), options_(options) {}

    void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) override;
    void check_started(const Check& check) override;
    void check_long_running(const Check&, unsigned) override {}
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    void run_finished(const RunSummary& summary) override;

private:
    Console& console_;
    const RunOptions& options_;
    std::optional<std::uint64_t> shuffle_seed_;
    std::vector<const Check*> started_;
    std::map<const Check*, CheckOutcome> outcomes_;
};

// The class name a check of `kind` gets in the document.
std::string_view junit_classname(CheckKind kind);

}  // namespace suite
