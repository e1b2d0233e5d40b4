#include "suite/harness/artifact_reports.h"

#include "platform/env.h"
#include "suite/harness/artifacts.h"
#include "suite/harness/escape.h"
#include "suite/harness/junit_reporter.h"
#include "suite/harness/report_text.h"
#include "tooling/format.h"

#include <algorithm>

namespace suite {

namespace {

std::string two_digits(unsigned value) {
    return tooling::fill("{}{}", static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10));
}

// The run's start in UTC, as junit readers expect it: "2026-12-14T12:00:00".
std::string utc_timestamp() {
    using namespace std::chrono;
    auto now = floor<seconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date(day);
    hh_mm_ss time(now - day);
    return tooling::fill("{}-{}-{}T{}:{}:{}", static_cast<int>(date.year()),
                         two_digits(static_cast<unsigned>(date.month())), two_digits(static_cast<unsigned>(date.day())),
                         two_digits(static_cast<unsigned>(time.hours().count())),
                         two_digits(static_cast<unsigned>(time.minutes().count())),
                         two_digits(static_cast<unsigned>(time.seconds().count())));
}

struct Hook {
    std::mutex mutex;
    ArtifactReports* reports = nullptr;
};
// Never destroyed: an interruption may come while the process is exiting.
Hook& hook() {
    static Hook* h = new Hook;
    return *h;
}

}  // namespace

ArtifactReports::ArtifactReports(ReportFiles files, std::vector<const Check*> selected, const RunOptions& options)
    : files_(std::move(files)),
      selected_(std::move(selected)),
      options_(options),
      json_console_([this](std::string_view text) { jsonl_.append(text); }, false),
      json_(json_console_, options) {}

void ArtifactReports::run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) {
    std::lock_guard lock(mutex_);
    shuffle_seed_ = shuffle_seed;
    timestamp_ = utc_timestamp();
    host_ = platform::host_name();
    started_at_ = std::chrono::steady_clock::now();
    json_.run_started(selected, shuffle_seed);
}

void ArtifactReports::check_started(const Check& check) {
    std::lock_guard lock(mutex_);
    started_.push_back(&check);
    json_.check_started(check);
}

void ArtifactReports::check_long_running(const Check& check, unsigned seconds) {
    std::lock_guard lock(mutex_);
    json_.check_long_running(check, seconds);
}

namespace {

// What the files keep of an outcome: all of it, its output and message within the bound of a field (the
// console's report has them whole), so a flood quoted by a failure is not held again for them.
CheckOutcome kept_for_files(const CheckOutcome& outcome) {
    CheckOutcome kept;
    kept.result = outcome.result;
    kept.message = within_field_bound(outcome.message);
    kept.reason = outcome.reason;
    kept.output = within_field_bound(outcome.output);
    kept.exec_time = outcome.exec_time;
    kept.transcript = outcome.transcript;
    kept.error_type = outcome.error_type;
    kept.suite_error = outcome.suite_error;
    return kept;
}

}  // namespace

void ArtifactReports::check_finished(const Check& check, const CheckOutcome& outcome) {
    std::lock_guard lock(mutex_);
    CheckOutcome kept = kept_for_files(outcome);
    json_.check_finished(check, kept);
    outcomes_[&check] = std::move(kept);
}

void ArtifactReports::run_finished(const RunSummary& summary) {
    std::lock_guard lock(mutex_);
    json_.run_finished(summary);
    elapsed_ = summary.elapsed;
    finished_ = true;
}

void ArtifactReports::write() noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (written_) return;
        JunitRun run = junit_run(elapsed_);
        write_files(suite::junit_document(started_, outcomes_, run));
    } catch (const std::exception& e) {
        note_write_error(tooling::fill("cannot write the reports {} and {}: {}", files_.junit.string(),
                                       files_.jsonl.string(), e.what()));
    }
}

void ArtifactReports::ended_early(const std::vector<std::string>& running, const EarlyEnd& how) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (written_) return;
        if (finished_) {
            // Every result is in; only the console's report did not get out whole.
            write_files(suite::junit_document(started_, outcomes_, junit_run(elapsed_)));
            return;
        }
        // A check is stopped when it had started (for the reports, or for the runner) and has no result.
        auto named = [&](const Check* check) {
            return std::find(running.begin(), running.end(), check->name) != running.end();
        };
        std::vector<std::string> stopped;
        std::vector<const Check*> never;
        for (const Check* check : selected_) {
            if (outcomes_.contains(check)) continue;
            if (named(check) || std::find(started_.begin(), started_.end(), check) != started_.end())
                stopped.emplace_back(check->name);
            else never.push_back(check);
        }
        for (const std::string& name : stopped)
            jsonl_ += tooling::fill(R"({ "type": "test", "name": {}, "event": "interrupted" })"
                                    "\n",
                                    json_string(name));
        for (const Check* check : never)
            jsonl_ += tooling::fill(R"({ "type": "test", "name": {}, "event": "not started" })"
                                    "\n",
                                    json_string(check->name));
        std::size_t failed = stopped.size();
        for (const auto& [check, outcome] : outcomes_)
            if (outcome.counts_as_failure()) ++failed;
        jsonl_ += tooling::fill(R"({ "type": "suite", "event": "{}", "failed": {}, "running": {} })"
                                "\n",
                                how.json_event, failed, stopped.size());
        JunitRun run = junit_run(std::chrono::steady_clock::now() - started_at_);
        run.interrupted = std::move(stopped);
        run.interrupted_message = tooling::fill("the run {} while this check ran", how.cause);
        run.not_started_message = tooling::fill("the run {} before this check started", how.cause);
        write_files(suite::junit_document(selected_, outcomes_, run));
    } catch (const std::exception& e) {
        note_write_error(tooling::fill("cannot write the reports {} and {}: {}", files_.junit.string(),
                                       files_.jsonl.string(), e.what()));
    }
}

JunitRun ArtifactReports::junit_run(std::chrono::nanoseconds elapsed) const {
    JunitRun run;
    run.elapsed = elapsed;
    run.shuffle_seed = shuffle_seed_;
    run.show_output = options_.show_output;
    run.detailed = true;
    run.timestamp = timestamp_;
    run.host = host_;
    run.ctest_run = options_.ctest_run;
    return run;
}

void ArtifactReports::write_files(const std::string& junit) noexcept {
    written_ = true;
    auto write_one = [](const std::filesystem::path& file, std::string_view text) {
        try {
            write_file_atomically(file, text);
        } catch (const std::filesystem::filesystem_error& e) {
            note_write_error(tooling::fill("cannot write the report {}: {}", file.string(), e.code().message()));
        } catch (const std::exception& e) {
            note_write_error(tooling::fill("cannot write the report {}: {}", file.string(), e.what()));
        }
    };
    write_one(files_.jsonl, jsonl_);
    write_one(files_.junit, junit);
}

InterruptionReportHook::InterruptionReportHook(ArtifactReports* reports) {
    std::lock_guard lock(hook().mutex);
    hook().reports = reports;
}

InterruptionReportHook::~InterruptionReportHook() {
    std::lock_guard lock(hook().mutex);
    hook().reports = nullptr;
}

void write_interrupted_reports(const std::vector<std::string>& running) noexcept {
    std::lock_guard lock(hook().mutex);
    if (hook().reports) hook().reports->ended_early(running, by_interruption);
}

}  // namespace suite
