// The harness: reads the command line, selects, lists or runs the checks, reports, and decides the exit
// status (0 when nothing failed, 101 otherwise).
#pragma once

#include "suite/check.h"
#include "suite/harness/console.h"
#include "suite/harness/exit_status.h"
#include "suite/harness/options.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace suite {

// Everything the harness takes from the process, injected so that tests can run it in-process.
struct HarnessIo {
    Console::Writer out;  // throws std::system_error when writing fails
    Console::Writer err;
    EnvReader env;
    bool stdout_is_terminal = false;
    unsigned hardware_threads = 1;
    // The seed of a shuffled run when none is given; unset: taken from the clock.
    std::function<std::uint64_t()> fresh_seed;
    // Called once, right before the first check starts, in a run that runs checks: the program's entry starts
    // the watcher of the homes there (platform/watcher.h). Unset in a run in-process.
    std::function<void()> before_checks;
};

// Runs the harness over `registry` with `args` (the program path first); returns the exit status.
int run_harness(CheckRegistry registry, const std::vector<std::string>& args, const HarnessIo& io);

// Makes a failure that escapes every handler, on any thread, end the process as a failed run: "error: WHAT"
// on standard error, every tool process ended, every home removed, status 101; never an abort. The program
// entry's call below does this first.
void end_escaped_failures_as_errors();

// The program entry's one call: runs the harness on the real process and ends it with the exit status.
[[noreturn]] void run_harness_and_exit(CheckRegistry registry, int argc, char** argv);

}  // namespace suite
