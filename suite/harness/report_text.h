// Text that every report writes the same way, so that a check or a duration reads alike in each of them.
#pragma once

#include "suite/check.h"

#include <chrono>
#include <string>

namespace suite {

// Seconds with the given number of decimals ("3.14").
std::string seconds_text(std::chrono::nanoseconds elapsed, int decimals);
// The check's name, with what it is marked as ("NAME - should panic", "NAME - compile").
std::string check_label(const Check& check);

}  // namespace suite
