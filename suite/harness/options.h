// The run options, filled from the command line and the environment.
#pragma once

#include "tooling/timeout.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The environment variables the harness reads; their names are part of its interface.
inline constexpr const char* env_test_threads = "NATIVE_MIVO_TEST_THREADS";
inline constexpr const char* env_nocapture = "NATIVE_MIVO_NOCAPTURE";
inline constexpr const char* env_unstable = "NATIVE_MIVO_UNSTABLE";
inline constexpr const char* env_shuffle = "NATIVE_MIVO_SHUFFLE";
inline constexpr const char* env_shuffle_seed = "NATIVE_MIVO_SHUFFLE_SEED";
inline constexpr const char* env_time_integration = "NATIVE_MIVO_TIME_INTEGRATION";
inline constexpr const char* env_artifacts = "NATIVE_MIVO_ARTIFACTS";
// Set by CTest's generated test files: the id of the ctest invocation this process is one check of.
inline constexpr const char* env_ctest_run = "NATIVE_MIVO_CTEST_RUN";
inline constexpr const char* env_no_color = "NO_COLOR";

// Thresholds when NATIVE_MIVO_TIME_INTEGRATION is not set: a check drives the tool end to end and each wait on
// it is bounded by two minutes, so a minute is slow and the bound itself is critical.
inline constexpr TimeThresholds default_integration_thresholds{60000, 120000};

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
    bool unstable = false;  // -Z unstable-options accepted
    bool shuffle = false;
    std::optional<std::uint64_t> shuffle_seed;  // with shuffle and no seed given, the harness picks one
    bool report_time = false;
    bool ensure_time = false;
    bool fail_fast = false;
    bool force_run_in_process = false;
    bool exclude_should_panic = false;
    std::optional<TimeThresholds> time_thresholds;                      // set with --report-time or --ensure-time
    unsigned check_timeout_seconds = tooling::default_timeout_seconds;  // NATIVE_MIVO_TIMEOUT (0: no bound)
    double time_scale = 1;  // NATIVE_MIVO_TIME_SCALE: the poll checks' pauses and windows stretched
    // NATIVE_MIVO_ARTIFACTS: where failed checks and the run's junit/jsonl reports go; unset: nowhere.
    std::optional<std::filesystem::path> artifacts;
    // NATIVE_MIVO_CTEST_RUN: the ctest run this process is part of, which names its reports in the artifacts
    // directory; unset: a run on its own.
    std::optional<std::string> ctest_run;
    bool no_color = false;  // NO_COLOR set and not empty
};

// Reads a variable of the suite's environment (injected, so the harness can be run in-process by tests).
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;

// What option processing decided: run with options, print help, or refuse with an "error: " text.
struct OptionsOutcome {
    enum class Kind { run, help, error } kind = Kind::run;
    RunOptions options;
    std::string text;  // the help text, or the error message without its "error: " prefix
};

OptionsOutcome parse_options(const std::vector<std::string>& args, const EnvReader& env, unsigned hardware_threads);

// One row of the option table: how the parser recognises an option and how the help shows it.
struct OptionRow {
    char short_name;             // '\0' when there is none
    std::string_view long_name;  // empty when there is none
    std::string_view hint;       // the argument's placeholder; empty for a flag
    bool repeatable;             // may be given more than once
    bool hidden;                 // left out of the help
    std::string_view help;       // may hold line ends: each further line is indented under the first
};

std::span<const OptionRow> option_table();

// Parses an unsigned decimal number the way test runners' users know it (an optional '+', then
// digits only, at most `max`); on failure, `error` holds the parser's message.
struct ParsedNumber {
    std::optional<std::uint64_t> value;
    std::string error;
};
ParsedNumber parse_number(std::string_view text, std::uint64_t max);

}  // namespace suite
