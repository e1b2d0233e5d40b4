#include "suite/harness/selection.h"

#include <algorithm>

namespace suite {

namespace {
bool matches(std::string_view name, const std::string& pattern, bool exact) {
    return exact ? name == pattern : name.find(pattern) != std::string_view::npos;
}
}  // namespace

std::vector<const Check*> select_checks(CheckRegistry registry, const RunOptions& options) {
    std::vector<const Check*> selected;
    for (const Check& check : registry) {
        auto hits = [&](const std::string& pattern) { return matches(check.name, pattern, options.exact); };
        if (!options.filters.empty() && std::none_of(options.filters.begin(), options.filters.end(), hits)) continue;
        if (std::any_of(options.skips.begin(), options.skips.end(), hits)) continue;
        if (options.run_ignored == RunIgnored::only && !check.ignore) continue;
        if (options.exclude_should_panic && check.should_fail != ShouldFail::no) continue;
        selected.push_back(&check);
    }
    return selected;
}

}  // namespace suite
