#include "suite/harness/runner.h"

#include "platform/thread.h"
#include "suite/harness/artifacts.h"
#include "suite/harness/capture.h"
#include "tooling/expect.h"
#include "tooling/format.h"
#include "tooling/run_record.h"
#include "tooling/time_scale.h"
#include "tooling/timeout.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace suite {

namespace {

using Clock = std::chrono::steady_clock;

// Set once an interruption has stopped the run's reporting.
std::atomic<bool> reporting_stopped{false};

// Only the first failure report of a run carries the note.
std::atomic<bool> note_given{false};

// With an artifacts directory: what a failed check leaves there, and what its reports need of it.
void keep_failure_artifacts(const Check& check, const RunOptions& options, const tooling::CheckRecords& records,
                            const FailureNote& failure, CheckOutcome& outcome) {
    // The junit report carries the transcript too; there, a flood is cut short.
    constexpr std::size_t report_stream_cap = 64 * 1024;
    try {
        ArtifactsPlan plan = plan_check_artifacts(check.name, records, failure);
        outcome.transcript = transcript_text(check.name, records, failure, report_stream_cap, &plan);
        // What ended the run the failed expectation judged, unless the suite itself failed.
        if (std::optional<std::size_t> judged = records.judged_run(); judged && !outcome.suite_error) {
            switch (records.runs[*judged].ending) {
            case tooling::RunRecord::Ending::timed_out: outcome.error_type = "timed out"; break;
            case tooling::RunRecord::Ending::not_started: outcome.error_type = "not started"; break;
            default: break;
            }
        }
        // A check that fails because the run is being interrupted is the interruption's, not a failure of its
        // own: the reports name it as interrupted, and it leaves nothing else.
        if (reporting_stopped.load()) return;
        if (!write_check_artifacts(*options.artifacts, check.name, records, failure, options.ctest_run)) return;
        check_output(tooling::fill("note: the check's tool runs, its home and a reproducer are in {}\n",
                                   check_artifacts_dir(*options.artifacts, check.name).string()),
                     true);
    } catch (const std::filesystem::filesystem_error& e) {
        // The verdict stands; what could not be kept is told after the report, with the file and the reason.
        std::string file =
            e.path1().empty() ? check_artifacts_dir(*options.artifacts, check.name).string() : e.path1().string();
        note_write_error(
            tooling::fill("cannot write the artifacts of the check {}: {}: {}", check.name, file, e.code().message()));
        check_output(tooling::fill("note: the artifacts of this failure could not all be written: {}\n", e.what()),
                     true);
    } catch (const std::exception& e) {
        note_write_error(tooling::fill("cannot write the artifacts of the check {}: {}", check.name, e.what()));
        check_output(tooling::fill("note: the artifacts of this failure could not all be written: {}\n", e.what()),
                     true);
    }
}

void report_failure(const Check& check, const std::string& message, const std::string& location, bool artifacts_kept) {
    std::string header =
        tooling::fill("\nthread '{}' ({}) panicked at {}:\n", check.name, platform::current_thread_id(), location);
    std::string footer = "\n";
    if (!note_given.exchange(true)) {
        // What helps most with a failure is what the tool did: the artifacts directory keeps it. When it is
        // on, the next line names the check's folder there.
        footer += "note: no backtrace is recorded; the location above is the expectation that failed";
        footer += artifacts_kept ? "\n"
                                 : "; set NATIVE_MIVO_ARTIFACTS=DIR to keep each failed check's tool runs, home "
                                   "and a reproducer in DIR\n";
    }
    // The message as it is: one that quotes a flood is not copied into the report.
    check_output({header, message, footer}, true);
}

// The coordinator's account of the run, shared with an interruption. The coordinator holds `reporting` while
// it starts checks and reports; an interruption takes it and never gives it back, so from then on no check
// starts and no result is reported, and `running` names exactly the checks that were running: started, and
// not yet reported. Never destroyed: an interruption may come while the process is exiting.
struct RunBoard {
    std::timed_mutex reporting;
    std::mutex names_mutex;
    std::vector<std::string> running;
};
RunBoard& board() {
    static RunBoard* b = new RunBoard;
    return *b;
}

void mark_running(std::string_view name) {
    std::lock_guard lock(board().names_mutex);
    board().running.emplace_back(name);
}

void mark_reported(std::string_view name) {
    std::lock_guard lock(board().names_mutex);
    auto& names = board().running;
    auto found = std::find(names.begin(), names.end(), name);
    if (found != names.end()) names.erase(found);
}

std::string location_of(const std::source_location& where) {
    return tooling::fill("{}:{}:{}", where.file_name(), where.line(), where.column());
}

}  // namespace

std::vector<std::string> running_checks() {
    std::lock_guard lock(board().names_mutex);
    return board().running;
}

std::vector<std::string> stop_reporting() {
    reporting_stopped.store(true);
    // A report stuck on a blocked output must not hold the interruption up for long.
    (void)board().reporting.try_lock_for(std::chrono::seconds(2));
    return running_checks();
}

CheckOutcome run_one(const Check& check, const RunOptions& options) {
    using R = CheckOutcome::Result;
    CheckOutcome outcome;
    std::optional<std::string> failure;
    std::string failure_location = "<unknown>";
    CaptureScope scope(options.capture ? &outcome.output : nullptr);
    std::optional<tooling::CheckRecords> records;
    auto start = Clock::now();
    if (options.artifacts) {
        records.emplace();
        records->check_started = start;
        records->timeout_seconds = options.check_timeout_seconds;
    }
    tooling::RecordScope recording(records ? &*records : nullptr);
    tooling::CheckDeadline deadline(options.check_timeout_seconds);
    tooling::CheckTimeScale time_scale(options.time_scale);
    try {
        check.entry();
    } catch (tooling::CheckFailure& f) {
        failure = f.take_message();
        failure_location = location_of(f.where());
        report_failure(check, *failure, failure_location, options.artifacts.has_value());
    } catch (const std::bad_alloc& e) {
        // The suite's own allocation failed (a flood held by many checks at once): that says nothing of the
        // tool, so it is the suite's error, and no check may pass by it.
        outcome.suite_error = true;
        outcome.error_type = "suite error";
        failure = tooling::fill(
            "error: the suite ran out of memory while running this check ({}); this is an error "
            "of the suite, not a failure of the tool",
            e.what());
        report_failure(check, *failure, "<unknown>", options.artifacts.has_value());
    } catch (const std::exception& e) {
        failure = tooling::fill("the check raised an unexpected error: {}", e.what());
        report_failure(check, *failure, "<unknown>", options.artifacts.has_value());
    } catch (...) {
        failure = "the check raised an unexpected error";
        report_failure(check, *failure, "<unknown>", options.artifacts.has_value());
    }
    outcome.exec_time = Clock::now() - start;
    if (records) records->check_ended = start + outcome.exec_time;

    // A check that must fail passes by failing; when it does not, the reason goes where its output goes,
    // since no failure report of its own tells it.
    auto mismatch = [&](std::string reason) {
        outcome.result = R::failed;
        outcome.message = reason;
        outcome.reason = reason;
        check_output(tooling::fill("note: {}\n", reason), true);
    };
    switch (outcome.suite_error ? ShouldFail::no : check.should_fail) {
    case ShouldFail::no:
        outcome.result = failure ? R::failed : R::ok;
        if (failure) outcome.message = std::move(*failure);
        break;
    case ShouldFail::yes:
        if (failure) outcome.result = R::ok;
        else mismatch("test did not panic as expected");
        break;
    case ShouldFail::yes_with_message:
        if (!failure) {
            mismatch("test did not panic as expected");
        } else if (failure->find(check.should_fail_message) == std::string::npos) {
            mismatch(
                tooling::fill("panic did not contain expected string\n      panic message: {}\n expected substring: {}",
                              *failure, check.should_fail_message));
        } else {
            outcome.result = R::ok;
        }
        break;
    }
    if (outcome.result == R::ok && options.ensure_time && options.time_thresholds &&
        outcome.exec_time > std::chrono::milliseconds(options.time_thresholds->critical_ms)) {
        outcome.result = R::time_limit_exceeded;
        outcome.message = "time limit exceeded";
        outcome.reason = outcome.message;
    }
    if (records) {
        if (outcome.counts_as_failure()) {
            keep_failure_artifacts(check, options, *records, {outcome.message, failure_location}, outcome);
        } else {
            clear_check_artifacts(*options.artifacts, check.name);
        }
    }
    return outcome;
}

namespace {

struct Running {
    const Check* check;
    Clock::time_point started;
    bool noticed = false;
    std::thread thread;
};

// What the workers share with the coordinator. Workers hold it by shared ownership: when the coordinator gives
// up on an output error, workers still running are left behind and must not outlive what they post to.
struct Mailbox {
    explicit Mailbox(const RunOptions& run_options) : options(run_options) {}
    const RunOptions options;
    std::mutex mutex;
    std::condition_variable posted;
    std::deque<std::pair<std::size_t, CheckOutcome>> results;  // slot of the worker, its outcome
};

bool should_run(const Check& check, const RunOptions& options) {
    if (!options.run_tests) return false;
    return !check.ignore || options.run_ignored != RunIgnored::no;
}

}  // namespace

RunSummary run_checks(const std::vector<const Check*>& selected, std::size_t filtered_out, const RunOptions& options,
                      RunListener& listener) {
    auto run_start = Clock::now();
    RunSummary summary;
    summary.filtered_out = filtered_out;
    // Held while this thread starts checks or reports, and let go while it waits for results.
    std::unique_lock reporting(board().reporting);
    {
        // A run before this one in the same process that gave up on an output error left its checks named.
        std::lock_guard lock(board().names_mutex);
        board().running.clear();
    }
    listener.run_started(selected.size(), options.shuffle ? options.shuffle_seed : std::nullopt);

    note_given.store(false);
    std::size_t threads = options.test_threads == 0 ? 1 : options.test_threads;
    auto shared = std::make_shared<Mailbox>(options);
    Mailbox& mailbox = *shared;
    std::vector<std::optional<Running>> slots;
    std::size_t running = 0;
    std::size_t next = 0;

    auto record = [&](const Check& check, CheckOutcome outcome) {
        listener.check_finished(check, outcome);
        using R = CheckOutcome::Result;
        if (outcome.result == R::ok) {
            ++summary.passed;
            if (options.show_output) summary.successes.push_back({&check, std::move(outcome)});
        } else if (outcome.result == R::ignored) {
            ++summary.ignored;
        } else {
            ++summary.failed;
            summary.failures.push_back({&check, std::move(outcome)});
        }
    };

    // Worker threads still running when the coordinator must give up (an output error) are left behind: the
    // harness ends the process right after reporting.
    struct DetachOnExit {
        std::vector<std::optional<Running>>& slots;
        ~DetachOnExit() {
            for (auto& slot : slots)
                if (slot && slot->thread.joinable()) slot->thread.detach();
        }
    } detach_on_exit{slots};

    for (;;) {
        while (running < threads && next < selected.size() && !(options.fail_fast && summary.failed > 0)) {
            const Check& check = *selected[next++];
            listener.check_started(check);
            if (!should_run(check, options)) {
                CheckOutcome ignored;
                ignored.result = CheckOutcome::Result::ignored;
                if (check.ignore_message) ignored.message = ignored.reason = std::string(*check.ignore_message);
                record(check, std::move(ignored));
                continue;
            }
            std::size_t slot = 0;
            while (slot < slots.size() && slots[slot]) ++slot;
            if (slot == slots.size()) slots.emplace_back();
            slots[slot] = Running{&check, Clock::now(), false, {}};
            mark_running(check.name);
            try {
                slots[slot]->thread = std::thread([shared, &check, slot] {
                    platform::set_current_thread_name(std::string(check.name).c_str());
                    CheckOutcome outcome = run_one(check, shared->options);
                    std::lock_guard lock(shared->mutex);
                    shared->results.emplace_back(slot, std::move(outcome));
                    shared->posted.notify_one();
                });
            } catch (const std::system_error& e) {
                slots[slot].reset();
                mark_reported(check.name);
                throw ThreadSpawnError(tooling::fill("failed to spawn thread to run test: {}", e.what()));
            }
            ++running;
        }
        if (running == 0) break;

        std::deque<std::pair<std::size_t, CheckOutcome>> arrived;
        reporting.unlock();
        {
            std::unique_lock lock(mailbox.mutex);
            if (threads > 1) {
                // Wake for the earliest long-running notice that is still due.
                auto wake = Clock::time_point::max();
                for (auto& slot : slots)
                    if (slot && !slot->noticed)
                        wake = std::min(wake, slot->started + std::chrono::seconds(long_running_seconds));
                if (wake != Clock::time_point::max()) {
                    mailbox.posted.wait_until(lock, wake, [&] { return !mailbox.results.empty(); });
                } else {
                    mailbox.posted.wait(lock, [&] { return !mailbox.results.empty(); });
                }
            } else {
                mailbox.posted.wait(lock, [&] { return !mailbox.results.empty(); });
            }
            arrived.swap(mailbox.results);
        }
        reporting.lock();
        for (auto& [slot, outcome] : arrived) {
            slots[slot]->thread.join();
            const Check& check = *slots[slot]->check;
            slots[slot].reset();
            --running;
            record(check, std::move(outcome));
            mark_reported(check.name);
        }
        if (threads > 1) {
            auto now = Clock::now();
            for (auto& slot : slots) {
                if (slot && !slot->noticed && now - slot->started >= std::chrono::seconds(long_running_seconds)) {
                    slot->noticed = true;
                    listener.check_long_running(*slot->check, long_running_seconds);
                }
            }
        }
    }
    summary.elapsed = Clock::now() - run_start;
    listener.run_finished(summary);
    return summary;
}

}  // namespace suite
