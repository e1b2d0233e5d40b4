// The suite's exit statuses: 0 when nothing failed, 101 for a failed, refused or interrupted run.
#pragma once

namespace suite {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 101;

}  // namespace suite
