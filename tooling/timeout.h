// The bound on every wait for the tool. NATIVE_MIVO_TIMEOUT gives it in whole seconds (default 120; 0 means
// no bound). A tool that outlives it is ended with everything it started, and its check fails.
#pragma once

#include "tooling/background_task.h"

#include <optional>
#include <string>

namespace tooling {

inline constexpr const char* timeout_variable = "NATIVE_MIVO_TIMEOUT";
inline constexpr unsigned default_timeout_seconds = 120;

// Parses a value of the variable: a whole number of seconds; nullopt when it is not one.
std::optional<unsigned> parse_timeout(const std::string& value);

// The bound in seconds for this run (0: none). An invalid value falls back to the default; the harness
// refuses such a value before any check starts.
unsigned timeout_seconds();

// A deadline `timeout_seconds()` from now, or none.
Deadline deadline_from_now();

// The description that follows a start or wait message when the bound ends a wait.
std::string timed_out_text();

}  // namespace tooling
