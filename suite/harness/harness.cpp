#include "suite/harness/harness.h"

#include "platform/console.h"
#include "platform/env.h"
#include "suite/harness/pretty_reporter.h"
#include "suite/harness/runner.h"
#include "suite/harness/selection.h"
#include "tooling/format.h"

#include <memory>

namespace suite {

namespace {

void write_error_line(const HarnessIo& io, std::string_view text) {
    try {
        io.err(tooling::fill("error: {}\n", text));
    } catch (const std::system_error&) {
        // Nowhere left to say it; the exit status still tells.
    }
}

bool use_colour(const RunOptions& options, const HarnessIo& io) {
    switch (options.color) {
    case ColorConfig::always: return true;
    case ColorConfig::never: return false;
    case ColorConfig::automatic: return io.stdout_is_terminal && options.capture;
    }
    return false;
}

}  // namespace

int run_harness(CheckRegistry registry, const std::vector<std::string>& args, const HarnessIo& io) {
    OptionsOutcome parsed = parse_options(args, io.env, io.hardware_threads);
    if (parsed.kind == OptionsOutcome::Kind::error) {
        write_error_line(io, parsed.text);
        return exit_failed;
    }
    try {
        if (parsed.kind == OptionsOutcome::Kind::help) {
            io.out(parsed.text);
            return exit_ok;
        }
        const RunOptions& options = parsed.options;
        std::vector<const Check*> selected = select_checks(registry, options);
        Console console(io.out, use_colour(options, io));
        if (options.list) {
            for (const Check* check : selected) console.write(tooling::fill("{}: test\n", check->name));
            if (options.format == Format::terse) return exit_ok;
            if (!selected.empty()) console.write("\n");
            console.write(tooling::fill("{} {}, 0 benchmarks\n", selected.size(), selected.size() == 1 ? "test" : "tests"));
            return exit_ok;
        }
        PrettyReporter reporter(console, options);
        RunSummary summary = run_checks(selected, registry.size() - selected.size(), options, reporter);
        return summary.failed == 0 ? exit_ok : exit_failed;
    } catch (const std::system_error& e) {
        write_error_line(io, tooling::fill("io error when listing tests: {}", e.code().message()));
        return exit_failed;
    } catch (const HarnessError& e) {
        write_error_line(io, e.what());
        return exit_failed;
    }
}

void run_harness_and_exit(CheckRegistry registry, int argc, char** argv) {
    platform::prepare_process();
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
    int status = run_harness(registry, platform::command_line(argc, argv), io);
    platform::exit_now(status);
}

}  // namespace suite
