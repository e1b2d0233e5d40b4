#include "tooling/timeout.h"

#include "tooling/format.h"

#include <atomic>
#include <charconv>
#include <chrono>

namespace tooling {

namespace {

// The bound for waits made outside any check. Never read from the environment here: the harness validates the
// variable and hands its bound to each check, and a test that injects another environment must not be
// overruled by the real one.
std::atomic<unsigned> bound_outside_checks{default_timeout_seconds};

Deadline deadline_in(unsigned seconds) {
    if (seconds == 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The running check of this thread, if any.
struct ThreadCheck {
    bool open = false;
    Deadline deadline;
    unsigned seconds = 0;
};
thread_local ThreadCheck current;

}  // namespace

std::optional<unsigned> parse_timeout(const std::string& value) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return seconds;
}

CheckDeadline::CheckDeadline(unsigned seconds)
    : previous_deadline_(current.deadline), previous_seconds_(current.seconds), previous_open_(current.open) {
    current = ThreadCheck{true, deadline_in(seconds), seconds};
}

CheckDeadline::~CheckDeadline() { current = ThreadCheck{previous_open_, previous_deadline_, previous_seconds_}; }

ExcusedTime::ExcusedTime() noexcept : start_(std::chrono::steady_clock::now()) {}

ExcusedTime::~ExcusedTime() {
    if (current.open && current.deadline) *current.deadline += std::chrono::steady_clock::now() - start_;
}

void set_bound_outside_checks(unsigned seconds) { bound_outside_checks.store(seconds); }

Deadline check_deadline() { return current.open ? current.deadline : deadline_in(bound_outside_checks.load()); }

std::string timed_out_text() {
    return fill("timed out after {} s", current.open ? current.seconds : bound_outside_checks.load());
}

}  // namespace tooling
