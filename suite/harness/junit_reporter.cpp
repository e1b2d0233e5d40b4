#include "suite/harness/junit_reporter.h"

#include "suite/harness/escape.h"
#include "suite/harness/pretty_reporter.h"
#include "tooling/format.h"
#include "tooling/tool_contract.h"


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

void JunitReporter::run_started(std::size_t, std::optional<std::uint64_t> shuffle_seed) { shuffle_seed_ = shuffle_seed; }

void JunitReporter::check_started(const Check& check) { started_.push_back(&check); }

void JunitReporter::check_finished(const Check& check, const CheckOutcome& outcome) { outcomes_[&check] = outcome; }

void JunitReporter::run_finished(const RunSummary& summary) {
    using R = CheckOutcome::Result;
    std::string cases;
    std::size_t tests = 0;
    for (const Check* check : started_) {
        auto found = outcomes_.find(check);
        if (found == outcomes_.end()) continue;
        const CheckOutcome& outcome = found->second;
        ++tests;
        std::string head = tooling::fill("    <testcase classname=\"{}\" name=\"{}\" time=\"{}\"", junit_classname(check->kind),
                                xml_text(check->name, true), seconds_text(outcome.exec_time, 3));
        switch (outcome.result) {
        case R::ok:
            if (options_.show_output && !outcome.output.empty()) {
                cases += tooling::fill("{}>\n      <system-out>{}</system-out>\n    </testcase>\n", head,
                              xml_text(outcome.output, false));
            } else {
                cases += head + "/>\n";
            }
            break;
        case R::failed:
        case R::time_limit_exceeded:
            cases += tooling::fill("{}>\n      <failure type=\"assert\" message=\"{}\">{}</failure>\n    </testcase>\n", head,
                          xml_text(outcome.message, true), xml_text(outcome.output, false));
            break;
        case R::ignored:
            if (outcome.reason.empty()) cases += head + ">\n      <skipped/>\n    </testcase>\n";
            else cases += tooling::fill("{}>\n      <skipped message=\"{}\"/>\n    </testcase>\n", head, xml_text(outcome.reason, true));
            break;
        }
    }
    std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
    document += tooling::fill("  <testsuite name=\"native_mivo\" package=\"native_mivo\" id=\"0\" tests=\"{}\" failures=\"{}\" "
                     "errors=\"0\" skipped=\"{}\" time=\"{}\">\n",
                     tests, summary.failed, summary.ignored, seconds_text(summary.elapsed, 3));
    // The schema allows one <properties> before the test cases: the tool judged, and the seed of a shuffled order.
    document += "    <properties>\n";
    document += tooling::fill("      <property name=\"tool_path\" value=\"{}\"/>\n", xml_text(tooling::tool_path, true));
    if (shuffle_seed_) document += tooling::fill("      <property name=\"shuffle_seed\" value=\"{}\"/>\n", *shuffle_seed_);
    document += "    </properties>\n";
    document += cases;
    document += "  </testsuite>\n</testsuites>\n";
    console_.write(document);
}

}  // namespace suite
