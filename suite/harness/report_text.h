// Text that every report writes the same way, so that a check or a duration reads alike in each of them.
#pragma once

#include "suite/check.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace suite {

// Seconds with the given number of decimals ("3.14").
std::string seconds_text(std::chrono::nanoseconds elapsed, int decimals);
// The check's name, with what it is marked as ("NAME - should panic", "NAME - compile").
std::string check_label(const Check& check);

// The longest text a report file puts in one field: readers refuse longer ones by default (libxml2 an XML value
// past 10 MB). A failure that quotes a flood is cut there to its head and tail, around a line that says how
// much is left out; the console's report has it whole.
inline constexpr std::size_t report_field_bound = std::size_t{1} << 20;
std::string within_field_bound(std::string_view text);

}  // namespace suite
