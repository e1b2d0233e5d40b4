#include "tooling/timeout.h"

#include "platform/env.h"
#include "tooling/format.h"

#include <charconv>

namespace tooling {

std::optional<unsigned> parse_timeout(const std::string& value) {
    unsigned seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return seconds;
}

unsigned timeout_seconds() {
    static const unsigned seconds = [] {
        auto value = platform::get_env(timeout_variable);
        if (!value) return default_timeout_seconds;
        return parse_timeout(*value).value_or(default_timeout_seconds);
    }();
    return seconds;
}

Deadline deadline_from_now() {
    unsigned seconds = timeout_seconds();
    if (seconds == 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

std::string timed_out_text() { return fill("timed out after {} s", timeout_seconds()); }

}  // namespace tooling
