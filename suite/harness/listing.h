// --list: the selected checks, without running them.
#pragma once

#include "suite/check.h"
#include "suite/harness/console.h"
#include "suite/harness/options.h"

#include <vector>

namespace suite {

// Pretty (also for junit): "{}: test" per check, an empty line when any was listed, then the count line.
// Terse: the name lines only. Json: see write_json_listing.
void write_listing(Console& console, Format format, const std::vector<const Check*>& checks);

}  // namespace suite
