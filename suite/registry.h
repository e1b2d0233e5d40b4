// The table of every check of the suite, in ascending byte order of name.
#pragma once

#include "suite/check.h"

namespace suite {

CheckRegistry check_registry();

}  // namespace suite
