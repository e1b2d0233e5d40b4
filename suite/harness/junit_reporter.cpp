#include "suite/harness/junit_reporter.h"

#include "suite/harness/escape.h"
#include "suite/harness/report_text.h"
#include "tooling/format.h"
#include "tooling/tool_contract.h"

#include <algorithm>

namespace suite {

std::string_view junit_classname(CheckKind kind) {
    switch (kind) {
    case CheckKind::unit: return "unit";
    case CheckKind::integration: return "integration";
    case CheckKind::doctest: return "doctest";
    case CheckKind::unknown: break;
    }
    return "unknown";
}

void JunitReporter::run_started(std::size_t, std::optional<std::uint64_t> shuffle_seed) {
    shuffle_seed_ = shuffle_seed;
}

void JunitReporter::check_started(const Check& check) { started_.push_back(&check); }

void JunitReporter::check_finished(const Check& check, const CheckOutcome& outcome) { outcomes_[&check] = outcome; }

void JunitReporter::run_finished(const RunSummary& summary) {
    JunitRun run;
    run.elapsed = summary.elapsed;
    run.shuffle_seed = shuffle_seed_;
    run.show_output = options_.show_output;
    console_.write(junit_document(started_, outcomes_, run));
}

std::string junit_document(const std::vector<const Check*>& started,
                           const std::map<const Check*, CheckOutcome>& outcomes, const JunitRun& run) {
    using R = CheckOutcome::Result;
    std::string cases;
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
    for (const Check* check : started) {
        auto found = outcomes.find(check);
        bool unfinished = found == outcomes.end();
        bool stopped = unfinished &&
                       std::find(run.interrupted.begin(), run.interrupted.end(), check->name) != run.interrupted.end();
        if (unfinished && !stopped && !run.not_started_message) continue;
        ++tests;
        std::string head = tooling::fill("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"",
                                         junit_classname(check->kind), xml_text(check->name, true),
                                         unfinished ? std::string("0.000") : seconds_text(found->second.exec_time, 3));
        if (stopped) {
            ++errors;
            cases += tooling::fill("{}>\n      <error type=\"interrupted\" message=\"{}\"/>\n    </testcase>\n", head,
                                   xml_text(run.interrupted_message, true));
            continue;
        }
        if (unfinished) {
            ++skipped;
            cases += tooling::fill("{}>\n      <skipped message=\"{}\"/>\n    </testcase>\n", head,
                                   xml_text(*run.not_started_message, true));
            continue;
        }
        const CheckOutcome& outcome = found->second;
        switch (outcome.result) {
        case R::ok:
            if (run.show_output && !outcome.output.empty()) {
                cases += tooling::fill("{}>\n      <system-out>{}</system-out>\n    </testcase>\n", head,
                                       xml_text(outcome.output, false));
            } else {
                cases += head + "/>\n";
            }
            break;
        case R::failed:
        case R::time_limit_exceeded: {
            bool error = (run.detailed && !outcome.error_type.empty()) || outcome.suite_error;
            ++(error ? errors : failures);
            cases +=
                tooling::fill("{}>\n      <{} type=\"{}\" message=\"{}\">{}</{}>\n", head, error ? "error" : "failure",
                              error ? xml_text(outcome.error_type, true) : std::string("assert"),
                              xml_text(within_field_bound(outcome.message), true),
                              xml_text(within_field_bound(outcome.output), false), error ? "error" : "failure");
            if (run.detailed && !outcome.transcript.empty())
                cases += tooling::fill("      <system-out>{}</system-out>\n", xml_text(outcome.transcript, false));
            cases += "    </testcase>\n";
            break;
        }
        case R::ignored:
            ++skipped;
            if (outcome.reason.empty()) cases += head + ">\n      <skipped/>\n    </testcase>\n";
            else
                cases += tooling::fill("{}>\n      <skipped message=\"{}\"/>\n    </testcase>\n", head,
                                       xml_text(outcome.reason, true));
            break;
        }
    }
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    document += tooling::fill(
        "  <testsuite name=\"native_mivo\" package=\"native_mivo\" id=\"0\" tests=\"{}\" "
        "failures=\"{}\" errors=\"{}\" skipped=\"{}\" time=\"{}\"",
        tests, failures, errors, skipped, seconds_text(run.elapsed, 3));
    if (run.detailed)
        document += tooling::fill(" timestamp=\"{}\" hostname=\"{}\"", run.timestamp,
                                  xml_text(run.host.empty() ? std::string("unknown") : run.host, true));
    document += ">\n";
    // The schema allows one <properties> before the test cases: the tool judged, and the seed of a shuffled order.
    document += "    <properties>\n";
    document +=
        tooling::fill("      <property name=\"tool_path\" value=\"{}\"/>\n", xml_text(tooling::tool_path, true));
    if (run.shuffle_seed)
        document += tooling::fill("      <property name=\"shuffle_seed\" value=\"{}\"/>\n", *run.shuffle_seed);
    if (run.ctest_run)
        document +=
            tooling::fill("      <property name=\"ctest_run\" value=\"{}\"/>\n", xml_text(*run.ctest_run, true));
    document += "    </properties>\n";
    document += cases;
    document += "  </testsuite>\n</testsuites>\n";
    return document;
}

}  // namespace suite
