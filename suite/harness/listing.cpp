#include "suite/harness/listing.h"

#include "suite/harness/json_reporter.h"
#include "tooling/format.h"

namespace suite {

void write_listing(Console& console, Format format, const std::vector<const Check*>& checks) {
    if (format == Format::json) {
        write_json_listing(console, checks);
        return;
    }
    for (const Check* check : checks) console.write(tooling::fill("{}: test\n", check->name));
    if (format == Format::terse) return;
    if (!checks.empty()) console.write("\n");
    console.write(tooling::fill("{} {}, 0 benchmarks\n", checks.size(), checks.size() == 1 ? "test" : "tests"));
}

}  // namespace suite
