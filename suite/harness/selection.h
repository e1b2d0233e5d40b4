// Which checks a run takes, and in which order.
#pragma once

#include "suite/check.h"
#include "suite/harness/options.h"

#include <vector>

namespace suite {

// The selected checks in registry order (filters, skips, ignored mode, --exclude-should-panic).
std::vector<const Check*> select_checks(CheckRegistry registry, const RunOptions& options);

}  // namespace suite
