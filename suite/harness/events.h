// What a run reports, as events. Reporters (pretty, terse, json, junit) listen to them; the runner never
// writes a line itself. Every event is delivered on the coordinating thread.
#pragma once

#include "suite/check.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace suite {

struct CheckOutcome {
    enum class Result { ok, failed, ignored, time_limit_exceeded };
    Result result = Result::ok;
    std::string message;  // the failure message (or the reason an ignored check was ignored)
    // What the result word alone does not tell and the check's own failure report does not either: a
    // should-fail mismatch, the time limit, an ignore message. Empty for a plain failure or a pass.
    std::string reason;
    std::string output;  // what the check wrote while captured, its failure report included
    std::chrono::nanoseconds exec_time{0};
    // Only with an artifacts directory, for a failed check: its runs' transcript (streams shortened), and,
    // when the suite rather than an expectation ended its last run, what did ("timed out", "not started").
    std::string transcript;
    std::string error_type;
    // The suite itself failed while running the check (it ran out of memory): an error of the suite, never
    // the tool's failure, whatever the check expected; every junit document reports it as an <error>.
    bool suite_error = false;

    bool counts_as_failure() const noexcept {
        return result == Result::failed || result == Result::time_limit_exceeded;
    }
};

struct FinishedCheck {
    const Check* check;
    CheckOutcome outcome;
};

struct RunSummary {
    std::size_t passed = 0;
    std::size_t failed = 0;
    std::size_t ignored = 0;
    std::size_t measured = 0;
    std::size_t filtered_out = 0;
    std::chrono::nanoseconds elapsed{0};
    std::vector<FinishedCheck> failures;   // completion order
    std::vector<FinishedCheck> successes;  // completion order, kept only with --show-output
};

class RunListener {
public:
    virtual ~RunListener() = default;
    virtual void run_started(std::size_t selected, std::optional<std::uint64_t> shuffle_seed) = 0;
    virtual void check_started(const Check& check) = 0;
    virtual void check_long_running(const Check& check, unsigned seconds) = 0;
    virtual void check_finished(const Check& check, const CheckOutcome& outcome) = 0;
    virtual void run_finished(const RunSummary& summary) = 0;
};

// A listener that ignores every event, for those that care about a few of them only.
class QuietListener : public RunListener {
public:
    void run_started(std::size_t, std::optional<std::uint64_t>) override {}
    void check_started(const Check&) override {}
    void check_long_running(const Check&, unsigned) override {}
    void check_finished(const Check&, const CheckOutcome&) override {}
    void run_finished(const RunSummary&) override {}
};

// Hands every event to each listener in turn.
class Listeners : public RunListener {
public:
    void add(RunListener& listener) { listeners_.push_back(&listener); }

    void run_started(std::size_t selected, std::optional<std::uint64_t> seed) override {
        for (auto* l : listeners_) l->run_started(selected, seed);
    }
    void check_started(const Check& check) override {
        for (auto* l : listeners_) l->check_started(check);
    }
    void check_long_running(const Check& check, unsigned seconds) override {
        for (auto* l : listeners_) l->check_long_running(check, seconds);
    }
    void check_finished(const Check& check, const CheckOutcome& outcome) override {
        for (auto* l : listeners_) l->check_finished(check, outcome);
    }
    void run_finished(const RunSummary& summary) override {
        for (auto* l : listeners_) l->run_finished(summary);
    }

private:
    std::vector<RunListener*> listeners_;
};

}  // namespace suite
