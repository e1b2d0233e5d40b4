// Runs the harness in-process, as the program would, with injected streams and environment.
#pragma once

#include "suite/check.h"
#include "suite/harness/harness.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harness_test {

struct HarnessRun {
    int status = -1;
    std::string out;
    std::string err;
};

struct RunSetup {
    std::map<std::string, std::string> env;
    bool terminal = false;
    unsigned hardware_threads = 1;
    std::optional<std::uint64_t> fresh_seed;
    // The writes to standard output that succeed before every later one fails (a closed pipe).
    std::optional<std::size_t> out_fails_after;
    // What the program's entry does right before the first check starts.
    std::function<void()> before_checks;
};

inline constexpr const char* program = "native_mivo";

// Runs with `args` after the program path.
HarnessRun run(suite::CheckRegistry registry, const std::vector<std::string>& args, const RunSetup& setup = {});

// Replaces what differs from run to run by fixed marks: "finished in T", "<Ts>", "(ID) panicked at LOC:".
std::string normalise(const std::string& text);

// The suite's own registry with bodies that pass at once: for everything that selection and
// the command line decide, without the tool.
suite::CheckRegistry fake_suite();

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace harness_test
