#include "suite/harness/json_reporter.h"

#include "suite/harness/escape.h"
#include "suite/harness/report_text.h"
#include "tooling/format.h"
#include "tooling/tool_contract.h"

#include <algorithm>

namespace suite {

namespace {

// Execution times with microseconds: enough to tell quick checks apart, short enough to read.
std::string json_seconds(std::chrono::nanoseconds elapsed) { return seconds_text(elapsed, 6); }

}  // namespace

void JsonReporter::run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) {
    std::string line = tooling::fill(R"({ "type": "suite", "event": "started", "test_count": {})", selected);
    if (shuffle_seed) line += tooling::fill(R"(, "shuffle_seed": {})", *shuffle_seed);
    // A report read later, or beside reports of other builds, says which mivo it judged.
    line += tooling::fill(R"(, "tool_path": {})", json_string(tooling::tool_path));
    // Under CTest, the run this process is one check of: reports of several processes are told apart by it.
    if (options_.ctest_run) line += tooling::fill(R"(, "ctest_run": {})", json_string(*options_.ctest_run));
    console_.write(line + " }\n");
}

void JsonReporter::check_started(const Check& check) {
    console_.write(tooling::fill(R"({ "type": "test", "event": "started", "name": {} })"
                                 "\n",
                                 json_string(check.name)));
}

void JsonReporter::check_long_running(const Check& check, unsigned) {
    console_.write(tooling::fill(R"({ "type": "test", "event": "timeout", "name": {} })"
                                 "\n",
                                 json_string(check.name)));
}

void JsonReporter::check_finished(const Check& check, const CheckOutcome& outcome) {
    using R = CheckOutcome::Result;
    std::string line = tooling::fill(R"({ "type": "test", "name": {}, "event": )", json_string(check.name));
    switch (outcome.result) {
    case R::ok:
        line += tooling::fill(R"("ok", "exec_time": {})", json_seconds(outcome.exec_time));
        if (options_.show_output && !outcome.output.empty())
            line += tooling::fill(R"(, "stdout": {})", json_string(outcome.output));
        break;
    case R::failed:
    case R::time_limit_exceeded:
        line +=
            tooling::fill(R"("failed", "exec_time": {}, "stdout": {}, "message": {})", json_seconds(outcome.exec_time),
                          json_string(outcome.output), json_string(outcome.message));
        if (outcome.result == R::time_limit_exceeded) line += R"(, "reason": "time limit exceeded")";
        break;
    case R::ignored:
        line += R"("ignored")";
        if (!outcome.reason.empty()) line += tooling::fill(R"(, "message": {})", json_string(outcome.reason));
        break;
    }
    console_.write(line + " }\n");
}

void JsonReporter::run_finished(const RunSummary& summary) {
    console_.write(tooling::fill(R"({ "type": "suite", "event": {}, "passed": {}, "failed": {}, "ignored": {}, )"
                                 R"("measured": {}, "filtered_out": {}, "exec_time": {} })"
                                 "\n",
                                 summary.failed == 0 ? "\"ok\"" : "\"failed\"", summary.passed, summary.failed,
                                 summary.ignored, summary.measured, summary.filtered_out,
                                 json_seconds(summary.elapsed)));
}

void write_json_listing(Console& console, const std::vector<const Check*>& checks) {
    console.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
    for (const Check* check : checks) {
        console.write(tooling::fill(R"({ "type": "test", "event": "discovered", "name": {}, "ignore": {}, )"
                                    R"("ignore_message": {}, "source_path": {}, "start_line": {}, "start_col": {}, )"
                                    R"("end_line": {}, "end_col": {} })"
                                    "\n",
                                    json_string(check->name), check->ignore ? "true" : "false",
                                    json_string(check->ignore_message.value_or("")), json_string(check->source_path),
                                    check->start_line, check->start_col, check->end_line, check->end_col));
    }
    auto ignored = static_cast<std::size_t>(
        std::count_if(checks.begin(), checks.end(), [](const Check* check) { return check->ignore; }));
    console.write(
        tooling::fill(R"({ "type": "suite", "event": "completed", "tests": {}, "benchmarks": 0, "total": {}, )"
                      R"("ignored": {} })"
                      "\n",
                      checks.size(), checks.size(), ignored));
}

}  // namespace suite
