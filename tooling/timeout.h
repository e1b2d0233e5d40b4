// The bound on a check's waits for the tool. NATIVE_MIVO_TIMEOUT gives it in whole seconds (default 120; 0
// means no bound), and it bounds the whole check: every wait of one check shares one deadline, counted from
// the check's start. A tool that outlives it is ended with everything it started, and its check fails.
#pragma once

#include "tooling/deadline.h"

#include <chrono>
#include <optional>
#include <string>

namespace tooling {

inline constexpr const char* timeout_variable = "NATIVE_MIVO_TIMEOUT";
inline constexpr unsigned default_timeout_seconds = 120;

// Parses a value of the variable: a whole number of seconds; nullopt when it is not one.
std::optional<unsigned> parse_timeout(const std::string& value);

// While it lives, the calling thread runs a check whose waits all end by one deadline, `seconds` from now
// (0: none). The harness opens one around every check it runs, with the bound it validated.
class CheckDeadline {
public:
    explicit CheckDeadline(unsigned seconds);
    ~CheckDeadline();
    CheckDeadline(const CheckDeadline&) = delete;
    CheckDeadline& operator=(const CheckDeadline&) = delete;

private:
    Deadline previous_deadline_;
    unsigned previous_seconds_;
    bool previous_open_;
};

// While it lives, the calling thread does something that is not the check's to pay for (recording the home for
// the artifacts): when it ends, the running check's deadline moves later by the time it took, so the check's
// verdict and its messages are the same with and without it. Outside a check, or without a bound, it does nothing.
class ExcusedTime {
public:
    ExcusedTime() noexcept;
    ~ExcusedTime();
    ExcusedTime(const ExcusedTime&) = delete;
    ExcusedTime& operator=(const ExcusedTime&) = delete;

private:
    std::chrono::steady_clock::time_point start_;
};

// The bound of waits made outside any check (a tool run a test makes directly): default_timeout_seconds until
// this sets another (0: none). A test binary that wants a shorter one sets it before its first run.
void set_bound_outside_checks(unsigned seconds);

// The deadline of the check running on this thread. Outside a check, a deadline one bound (above) from now.
Deadline check_deadline();

// The description that follows a start or wait message when the bound ends a wait: "timed out after N s".
std::string timed_out_text();

}  // namespace tooling
