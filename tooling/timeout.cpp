#include "tooling/timeout.h"

#include "platform/env.h"
#include "tooling/format.h"

#include <charconv>
#include <chrono>

namespace tooling {

namespace {

// The bound for waits made outside any check.
unsigned environment_seconds() {
    static const unsigned seconds = [] {
        auto value = platform::get_env(timeout_variable);
        if (!value) return default_timeout_seconds;
        return parse_timeout(*value).value_or(default_timeout_seconds);
    }();
    return seconds;
}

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

Deadline check_deadline() { return current.open ? current.deadline : deadline_in(environment_seconds()); }

std::string timed_out_text() {
    return fill("timed out after {} s", current.open ? current.seconds : environment_seconds());
}

}  // namespace tooling
