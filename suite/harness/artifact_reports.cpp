#include "suite/harness/artifact_reports.h"

#include "platform/env.h"
#include "suite/harness/artifacts.h"
#include "suite/harness/escape.h"
#include "suite/harness/junit_reporter.h"
#include "tooling/format.h"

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

ArtifactReports::ArtifactReports(ReportFiles files, const RunOptions& options)
    : files_(std::move(files)),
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

void ArtifactReports::check_finished(const Check& check, const CheckOutcome& outcome) {
    std::lock_guard lock(mutex_);
    json_.check_finished(check, outcome);
    outcomes_[&check] = outcome;
}

void ArtifactReports::run_finished(const RunSummary& summary) {
    std::lock_guard lock(mutex_);
    json_.run_finished(summary);
    finished_ = true;
    write_files(junit_document(summary.elapsed, {}));
}

void ArtifactReports::interrupted(const std::vector<std::string>& running) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        finished_ = true;
        for (const std::string& name : running)
            jsonl_ += tooling::fill(R"({ "type": "test", "name": {}, "event": "interrupted" })"
                                    "\n",
                                    json_string(name));
        std::size_t failed = running.size();
        for (const auto& [check, outcome] : outcomes_)
            if (outcome.counts_as_failure()) ++failed;
        jsonl_ += tooling::fill(R"({ "type": "suite", "event": "interrupted", "failed": {}, "running": {} })"
                                "\n",
                                failed, running.size());
        write_files(junit_document(std::chrono::steady_clock::now() - started_at_, running));
    } catch (...) {
        // Nothing more can be done on the way out; the console's line still tells of the interruption.
    }
}

std::string ArtifactReports::junit_document(std::chrono::nanoseconds elapsed,
                                            const std::vector<std::string>& interrupted) const {
    JunitRun run;
    run.elapsed = elapsed;
    run.shuffle_seed = shuffle_seed_;
    run.show_output = options_.show_output;
    run.detailed = true;
    run.timestamp = timestamp_;
    run.host = host_;
    run.interrupted = interrupted;
    run.ctest_run = options_.ctest_run;
    return suite::junit_document(started_, outcomes_, run);
}

void ArtifactReports::write_files(const std::string& junit) const {
    write_file_atomically(files_.jsonl, jsonl_);
    write_file_atomically(files_.junit, junit);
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
    if (hook().reports) hook().reports->interrupted(running);
}

}  // namespace suite
