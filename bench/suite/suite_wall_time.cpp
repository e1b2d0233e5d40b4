// Wall time of the whole suite at the default thread count against that of its longest check alone:
//
//   suite_wall_time [RUNS] [--suite PATH]
//
// Runs `native_mivo` and `native_mivo --exact deferred_send_does_not_wake_idle_poll` RUNS times each (default 5),
// alternately, so both see the same machine; prints every run, both medians and their ratio. The suite runs its
// checks side by side, so it should take hardly longer than that check: the ratio should stay at most 1.15.
// Exits 1 when a run fails or the ratio is above that, 2 on a bad command line.
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double allowed_ratio = 1.15;
constexpr const char* longest_check = "deferred_send_does_not_wake_idle_poll";

struct Timed {
    double seconds = 0;
    bool passed = false;
    std::string status;
};

Timed run_once(const std::string& suite, const std::vector<std::string>& arguments) {
    platform::SpawnRequest request;
    request.program = suite;
    request.arguments = arguments;
    request.stdin_mode = platform::Stdio::null;
    request.stdout_mode = platform::Stdio::null;
    request.stderr_mode = platform::Stdio::null;
    Timed timed;
    std::error_code ec;
    auto start = std::chrono::steady_clock::now();
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) {
        timed.status = "cannot start: " + ec.message();
        return timed;
    }
    std::optional<platform::ExitStatus> status = child->wait(std::nullopt, ec);
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!status) {
        timed.status = "wait failed: " + ec.message();
        return timed;
    }
    timed.passed = status->success();
    timed.status = platform::describe(*status);
    return timed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string suite = NATIVE_MIVO_SUITE;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--suite" && i + 1 < argc) {
            suite = argv[++i];
        } else if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos && std::stoi(arg) > 0) {
            runs = std::stoi(arg);
        } else {
            std::fprintf(stderr, "usage: suite_wall_time [RUNS] [--suite PATH]\n");
            return 2;
        }
    }

    std::printf("suite: %s\nruns: %d of each, alternating\n", suite.c_str(), runs);
    std::vector<double> whole, alone;
    bool all_passed = true;
    for (int i = 1; i <= runs; ++i) {
        Timed a = run_once(suite, {});
        Timed b = run_once(suite, {"--exact", longest_check});
        all_passed = all_passed && a.passed && b.passed;
        whole.push_back(a.seconds);
        alone.push_back(b.seconds);
        std::printf("run %d: whole suite %.3f s (%s); %s alone %.3f s (%s)\n", i, a.seconds, a.status.c_str(),
                    longest_check, b.seconds, b.status.c_str());
        std::fflush(stdout);
    }
    double whole_median = median(whole);
    double alone_median = median(alone);
    double ratio = whole_median / alone_median;
    std::printf("median whole suite: %.3f s\nmedian %s alone: %.3f s\nratio: %.3f (at most %.2f)\n", whole_median,
                longest_check, alone_median, ratio, allowed_ratio);
    if (!all_passed) std::printf("some runs failed: the figure does not count\n");
    return all_passed && ratio <= allowed_ratio ? 0 : 1;
}
