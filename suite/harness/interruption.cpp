#include "suite/harness/interruption.h"

#include "platform/console.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "suite/harness/harness.h"
#include "suite/harness/runner.h"
#include "tooling/format.h"
#include "tooling/isolated_home.h"

namespace suite {

namespace {

void interrupted() {
    // Children first: a tool still running could otherwise write into a home that is being removed.
    platform::kill_all_children();
    std::size_t homes = tooling::remove_live_homes();
    std::vector<std::string> names = running_check_names();
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    std::string line = tooling::fill(
        "\nerror: interrupted; {} running {} stopped{}{}; their tool processes were ended and {} temporary {} removed\n",
        names.size(), names.size() == 1 ? "check" : "checks", names.empty() ? "" : ": ", list, homes,
        homes == 1 ? "home" : "homes");
    std::error_code ignored;
    platform::write_stderr(line, ignored);
    platform::exit_now(exit_failed);
}

}  // namespace

void handle_interruptions() { platform::on_interrupt(&interrupted); }

}  // namespace suite
