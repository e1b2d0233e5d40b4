#include "suite/harness/interruption.h"

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/this_process.h"
#include "suite/harness/artifact_reports.h"
#include "suite/harness/artifacts.h"
#include "suite/harness/exit_status.h"
#include "suite/harness/runner.h"
#include "tooling/format.h"
#include "tooling/isolated_home.h"

#include <stdexcept>
#include <system_error>

namespace suite {

namespace {

void interrupted() noexcept {
    // Reports stop first, so the line below names exactly the checks that were running and nothing is reported
    // or started after it; then the children, since a tool still running could write into a home being
    // removed.
    std::vector<std::string> names;
    std::size_t homes = 0;
    try {
        names = stop_reporting();
    } catch (...) {
        // Out of memory: the checks go unnamed, the cleanup below still happens.
    }
    // The running checks' homes, counted as removed once gone, whoever removed them: a check whose tool is
    // ended below may well remove its own before remove_live_homes does.
    std::vector<std::filesystem::path> running_homes = tooling::live_homes();
    std::size_t still_running = platform::kill_all_children();
    tooling::remove_live_homes();
    for (const std::filesystem::path& home : running_homes) {
        std::error_code ec;
        if (!platform::path_exists(home, ec) && !ec) ++homes;
    }
    // A failed check's folder being laid out is given up: its writer removes it, as nothing reports that check
    // any more. Worker threads still run, so only they may remove what they write; one that takes longer than
    // this leaves its staging folder to the next run.
    close_staging(std::chrono::seconds(2));
    // With an artifacts directory, its reports still come out whole, the stopped checks among them.
    write_interrupted_reports(names);
    try {
        std::string list;
        for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
        std::string line = tooling::fill(
            "\nerror: interrupted; {} running {} stopped{}{}; their tool processes were ended and {} temporary {} "
            "removed\n",
            names.size(), names.size() == 1 ? "check" : "checks", names.empty() ? "" : ": ", list, homes,
            homes == 1 ? "home" : "homes");
        std::error_code ignored;
        platform::write_stderr(line, ignored);
    } catch (...) {
        std::error_code ignored;
        platform::write_stderr("\nerror: interrupted\n", ignored);
    }
    try {
        for (const std::string& line : take_write_errors()) {
            std::error_code ignored;
            platform::write_stderr(tooling::fill("error: {}\n", line), ignored);
        }
    } catch (...) {}
    warn_of_leftovers(still_running);
    platform::exit_now(exit_failed);
}

}  // namespace

void warn_of_leftovers(std::size_t still_running) noexcept {
    std::error_code ignored;
    try {
        std::string homes = tooling::home_removal_warnings();
        if (!homes.empty()) platform::write_stderr(homes, ignored);
        if (still_running != 0) {
            platform::write_stderr(
                tooling::fill("warning: {} {} started by the run could not be ended within {} s\n", still_running,
                              still_running == 1 ? "process" : "processes", platform::end_bound.count()),
                ignored);
        }
    } catch (...) {
        // Out of memory: nothing more can be said.
    }
}

void handle_interruptions() {
    try {
        platform::on_interrupt(&interrupted);
    } catch (const std::system_error& e) {
        throw std::runtime_error(
            tooling::fill("failed to spawn the thread that takes interruptions: {}", e.code().message()));
    }
}

}  // namespace suite
