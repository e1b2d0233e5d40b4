#include "harness_fixture.h"

#include "suite/registry.h"

#include <regex>
#include <sstream>
#include <system_error>
#include <vector>

namespace harness_test {

HarnessRun run(suite::CheckRegistry registry, const std::vector<std::string>& args, const RunSetup& setup) {
    HarnessRun result;
    std::size_t writes = 0;
    suite::HarnessIo io;
    io.out = [&](std::string_view text) {
        if (setup.out_fails_after && writes >= *setup.out_fails_after)
            throw std::system_error(std::make_error_code(std::errc::broken_pipe));
        ++writes;
        result.out.append(text);
    };
    io.err = [&](std::string_view text) { result.err.append(text); };
    io.env = [&](const std::string& name) -> std::optional<std::string> {
        auto found = setup.env.find(name);
        if (found == setup.env.end()) return std::nullopt;
        return found->second;
    };
    io.stdout_is_terminal = setup.terminal;
    io.hardware_threads = setup.hardware_threads;
    if (setup.fresh_seed) io.fresh_seed = [seed = *setup.fresh_seed] { return seed; };
    io.before_checks = setup.before_checks;
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    result.status = suite::run_harness(registry, words, io);
    return result;
}

std::string normalise(const std::string& text) {
    static const std::regex finished(R"(finished in \d+\.\d\ds)");
    static const std::regex exec_time(R"(<\d+\.\d{3}s>)");
    static const std::regex header(R"(\(\d+\) panicked at [^\n]*:\d+:\d+:)");
    std::string out = std::regex_replace(text, finished, "finished in T");
    out = std::regex_replace(out, exec_time, "<Ts>");
    return std::regex_replace(out, header, "(ID) panicked at LOC:");
}

namespace {
void pass() {}
}  // namespace

suite::CheckRegistry fake_suite() {
    static const std::vector<suite::Check> rows = [] {
        std::vector<suite::Check> copy(suite::check_registry().begin(), suite::check_registry().end());
        for (suite::Check& check : copy) check.entry = pass;
        return copy;
    }();
    return rows;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace harness_test
