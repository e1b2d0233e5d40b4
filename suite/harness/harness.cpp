#include "suite/harness/harness.h"

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/this_process.h"
#include "platform/watcher.h"
#include "suite/harness/artifact_reports.h"
#include "suite/harness/artifact_runs.h"
#include "suite/harness/artifacts.h"
#include "suite/harness/interruption.h"
#include "suite/harness/json_reporter.h"
#include "suite/harness/junit_reporter.h"
#include "suite/harness/listing.h"
#include "suite/harness/logfile.h"
#include "suite/harness/pretty_reporter.h"
#include "suite/harness/replay.h"
#include "suite/harness/runner.h"
#include "suite/harness/selection.h"
#include "suite/harness/shuffle.h"
#include "suite/harness/terse_reporter.h"
#include "tooling/format.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_contract.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace suite {

namespace {

void write_line(const HarnessIo& io, std::string_view text) {
    try {
        io.err(tooling::fill("{}\n", text));
    } catch (const std::system_error&) {
        // Nowhere left to say it; the exit status still tells.
    }
}

void write_error_line(const HarnessIo& io, std::string_view text) { write_line(io, tooling::fill("error: {}", text)); }

bool use_colour(const RunOptions& options, const HarnessIo& io) {
    switch (options.color) {
    case ColorConfig::always: return true;
    case ColorConfig::never: return false;
    case ColorConfig::automatic: return io.stdout_is_terminal && options.capture && !options.no_color;
    }
    return false;
}

// A tool that cannot be started fails every check with the same start error; one line before the report
// says which path that was and where it came from, since the checks' messages name only the command.
void warn_of_unrunnable_tool(const HarnessIo& io) {
    std::error_code why = platform::why_not_runnable(std::string(tooling::tool_path));
    if (!why) return;
    try {
        io.err(
            tooling::fill("warning: the tool under test {} cannot be run: {} (its path was fixed when the suite "
                          "was built, by the CMake variable MIVO_TOOL_PATH)\n",
                          tooling::tool_path, why.message()));
    } catch (const std::system_error&) {}
}

// What could not be written to the artifacts directory, one line each, after the console's report; whether
// there was any.
bool tell_write_errors(const HarnessIo& io) {
    std::vector<std::string> lines = take_write_errors();
    for (const std::string& line : lines) write_error_line(io, line);
    return !lines.empty();
}

std::uint64_t clock_seed() {
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

}  // namespace

int run_harness(CheckRegistry registry, const std::vector<std::string>& args, const HarnessIo& io) {
    OptionsOutcome parsed = parse_options(args, io.env, io.hardware_threads);
    if (parsed.kind == OptionsOutcome::Kind::error) {
        write_error_line(io, parsed.text);
        return exit_failed;
    }
    // Outside the handlers below, so that a run that gives up on an error still writes them; the hook before
    // them goes after them.
    std::optional<ArtifactReports> artifact_reports;
    std::optional<InterruptionReportHook> interruption_hook;
    take_write_errors();  // an earlier run's in this process (the tests) are no concern of this one
    // A run that gives up: its reports as far as it got, its error line, then what could not be written.
    auto give_up = [&](const EarlyEnd& how, std::string_view line, bool error_line = true) {
        if (artifact_reports) {
            std::vector<std::string> running;
            try {
                running = running_checks();
            } catch (const std::exception&) {
                // Out of memory: those checks are then listed as not started.
            }
            // Checks still running may fail and lay out their folders: none starts now, and those under way
            // are removed, since nothing reports them.
            close_staging(std::chrono::seconds(2));
            artifact_reports->ended_early(running, how);
        }
        if (error_line) write_error_line(io, line);
        else write_line(io, line);
        tell_write_errors(io);
        return exit_failed;
    };
    try {
        if (parsed.kind == OptionsOutcome::Kind::help) {
            io.out(parsed.text);
            return exit_ok;
        }
        RunOptions& options = parsed.options;
        if (options.logfile) {
            // On standard error, so that a json or junit report on standard output stays a clean document.
            try {
                io.err("warning: `--logfile` is deprecated");
            } catch (const std::system_error&) {}
        }
        std::vector<const Check*> selected = select_checks(registry, options);
        if (options.list) {
            Console console(io.out, false);
            write_listing(console, options.format, selected);
            return exit_ok;
        }
        if (!selected.empty() && options.run_tests) warn_of_unrunnable_tool(io);
        if (options.shuffle) {
            if (!options.shuffle_seed) options.shuffle_seed = io.fresh_seed ? io.fresh_seed() : clock_seed();
            shuffle_checks(selected, *options.shuffle_seed);
        }
        bool machine_readable = options.format == Format::json || options.format == Format::junit;
        Console console(io.out, !machine_readable && use_colour(options, io));
        std::unique_ptr<RunListener> reporter;
        switch (options.format) {
        case Format::pretty: reporter = std::make_unique<PrettyReporter>(console, options); break;
        case Format::terse: reporter = std::make_unique<TerseReporter>(console, options); break;
        case Format::json: reporter = std::make_unique<JsonReporter>(console, options); break;
        case Format::junit: reporter = std::make_unique<JunitReporter>(console, options); break;
        }
        Listeners listeners;
        // The artifacts directory's reports listen first: a console that blocks must not keep them from a
        // result. They are written once the console's report is out.
        if (options.artifacts) {
            if (auto problem = prepare_artifacts_dir(*options.artifacts)) {
                write_error_line(io, *problem);
                return exit_failed;
            }
            try {
                remove_earlier_runs(*options.artifacts, options.ctest_run, registry, selected);
            } catch (const std::filesystem::filesystem_error& e) {
                write_error_line(
                    io, tooling::fill("{} is `{}`, where an earlier run's {} cannot be removed: {}", env_artifacts,
                                      options.artifacts->string(), e.path1().filename().string(), e.code().message()));
                return exit_failed;
            }
            open_staging();
            listeners.add(artifact_reports.emplace(report_files(*options.artifacts, options.ctest_run, selected),
                                                   selected, options));
            interruption_hook.emplace(&*artifact_reports);
        }
        listeners.add(*reporter);
        std::optional<LogFile> log;
        if (options.logfile) listeners.add(log.emplace(*options.logfile));
        if (!selected.empty() && options.run_tests && io.before_checks) io.before_checks();
        RunSummary summary;
        try {
            summary = run_checks(selected, registry.size() - selected.size(), options, listeners);
        } catch (const ThreadSpawnError&) {
            // The report may have begun the line of the check that could not start.
            try {
                console.end_line();
            } catch (const std::system_error&) {}
            throw;
        }
        if (artifact_reports) artifact_reports->write();
        bool lost = tell_write_errors(io);
        return summary.failed == 0 && !lost ? exit_ok : exit_failed;
    } catch (const std::system_error& e) {
        return give_up(by_output_error, tooling::fill("io error when listing tests: {}", e.what()));
    } catch (const ThreadSpawnError& e) {
        return give_up(by_suite_error, e.what(), false);
    } catch (const HarnessError& e) {
        return give_up(by_suite_error, e.what());
    } catch (const std::exception& e) {
        // Out of memory, or any other failure of the harness itself: a line and the failed status, never an
        // abort.
        return give_up(by_suite_error, e.what());
    }
}

namespace {

// However the run ends (short of SIGKILL), nothing it started may outlive it: a check that failed while its
// poll was still waiting released it without ending it, a tool may have left descendants running, and a run
// that gave up (an output error) left its running checks' homes in place. Children first, so that none of
// them writes into a home again once it is removed.
[[noreturn]] void end_run(int status) noexcept {
    std::size_t still_running = platform::kill_all_children();
    tooling::remove_live_homes();
    warn_of_leftovers(still_running);
    platform::exit_now(status);
}

// A failure that escapes every handler, on any thread: one line and the failed status, with the same cleanup
// as any other end. Writes without allocating, since running out of memory is the likely cause.
[[noreturn]] void end_on_escaped_failure() noexcept {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true)) platform::exit_now(exit_failed);  // failed again while cleaning up
    const char* what = "the harness ended abnormally";
    try {
        if (std::exception_ptr escaped = std::current_exception()) std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {}
    std::error_code ignored;
    platform::write_stderr("error: ", ignored);
    platform::write_stderr(what, ignored);
    platform::write_stderr("\n", ignored);
    end_run(exit_failed);
}

}  // namespace

void end_escaped_failures_as_errors() { std::set_terminate(&end_on_escaped_failure); }

void run_harness_and_exit(CheckRegistry registry, int argc, char** argv) {
    platform::serve_as_watcher_if_asked();
    end_escaped_failures_as_errors();
    int status = exit_failed;
    try {
        platform::prepare_process();
        // repro.cmd hands a failed check's replay to this program (replay.h).
        std::optional<std::string> replay = platform::get_env(env_replay);
        if (replay && !replay->empty()) replay_and_exit(*replay);
        handle_interruptions();
        HarnessIo io;
        io.out = [](std::string_view text) {
            std::error_code ec;
            platform::write_stdout(text, ec);
            if (ec) throw std::system_error(ec);
        };
        io.err = [](std::string_view text) {
            std::error_code ec;
            platform::write_stderr(text, ec);
            if (ec) throw std::system_error(ec);
        };
        io.env = [](const std::string& name) { return platform::get_env(name); };
        io.stdout_is_terminal = platform::stdout_supports_colour();
        io.hardware_threads = platform::available_parallelism();
        // Before any check makes a home or starts a tool: the watcher must not inherit a tool's handles.
        io.before_checks = [] { platform::start_watcher(); };
        status = run_harness(registry, platform::command_line(argc, argv), io);
    } catch (const std::exception& e) {
        std::error_code ignored;
        platform::write_stderr("error: ", ignored);
        platform::write_stderr(e.what(), ignored);
        platform::write_stderr("\n", ignored);
    }
    end_run(status);
}

}  // namespace suite
