// The run options, filled from the command line and the environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace suite {

enum class RunIgnored { no, yes, only };
enum class Format { pretty, terse, json, junit };
enum class ColorConfig { automatic, always, never };

// Warn and critical times of a check, in milliseconds.
struct TimeThresholds {
    std::uint64_t warn_ms = 0;
    std::uint64_t critical_ms = 0;
};

struct RunOptions {
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skips;
    RunIgnored run_ignored = RunIgnored::no;
    bool list = false;
    bool run_tests = true;  // false with --bench and without --test: every selected check reported ignored
    std::size_t test_threads = 1;
    bool capture = true;
    bool show_output = false;
    Format format = Format::pretty;
    ColorConfig color = ColorConfig::automatic;
    std::optional<std::string> logfile;
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;
    bool report_time = false;
    bool ensure_time = false;
    bool fail_fast = false;
    bool force_run_in_process = false;
    bool exclude_should_panic = false;
    std::optional<TimeThresholds> time_thresholds;
};

// Reads a variable of the suite's environment (injected, so the harness can be run in-process by tests).
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

// What option processing decided: run with options, print help, or refuse with an "error: " text.
struct OptionsOutcome {
    enum class Kind { run, help, error } kind = Kind::run;
    RunOptions options;
    std::string text;  // the help text, or the error message without its "error: " prefix
};

OptionsOutcome parse_options(const std::vector<std::string>& args, const EnvReader& env,
                             unsigned hardware_threads);

}  // namespace suite
