#include "suite/registry.h"

#include "checks/perch_lifecycle.h"

#include <algorithm>
#include <array>

namespace suite {

namespace {

// Rows in ascending byte order of name; the line is where the check is declared in its source.
constexpr std::array rows = {
    integration_check("native_list_empty", 59, checks::native_list_empty),
    integration_check("native_setup", 80, checks::native_setup),
    integration_check("native_stop_all", 117, checks::native_stop_all),
    integration_check("native_stop_nonexistent", 100, checks::native_stop_nonexistent),
};

static_assert(std::is_sorted(rows.begin(), rows.end(), [](const Check& a, const Check& b) { return a.name < b.name; }));
static_assert(std::adjacent_find(rows.begin(), rows.end(), [](const Check& a, const Check& b) {
                  return a.name == b.name;
              }) == rows.end());

}  // namespace

CheckRegistry check_registry() { return rows; }

}  // namespace suite
