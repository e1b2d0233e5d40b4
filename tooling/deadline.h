// The moment a wait gives up; none: it waits as long as it takes.
#pragma once

#include <chrono>
#include <optional>

namespace tooling {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

}  // namespace tooling
