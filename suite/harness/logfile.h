// --logfile: one line per finished check, "ok NAME", "failed NAME" or "ignored NAME", with ": REASON" after
// the result word when the result carries one. An existing file is replaced.
#pragma once

#include "suite/harness/events.h"

#include <cstdio>
#include <memory>
#include <string>

namespace suite {

class LogFile : public RunListener {
public:
    // Opens (truncates) `path`; throws std::system_error when it cannot.
    explicit LogFile(const std::string& path);

    void run_started(std::size_t, std::optional<std::uint64_t>) override {}
    void check_started(const Check&) override {}
    void check_long_running(const Check&, unsigned) override {}
    void check_finished(const Check& check, const CheckOutcome& outcome) override;
    void run_finished(const RunSummary&) override {}

private:
    struct Closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};

// The log line of one finished check, its line end included.
std::string log_line(const Check& check, const CheckOutcome& outcome);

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
