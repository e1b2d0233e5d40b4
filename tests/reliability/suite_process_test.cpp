// Whole runs of the real suite, built against the fake tool (native_mivo_on_fake), as a child process: with a
// broken tool it ends, within the bound, with the right report and exit status, and leaves no process and no
// home behind; interrupted, it ends its tools, removes its homes and says so.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct SuiteRun {
    std::optional<platform::ExitStatus> status;  // nullopt: it did not end and was ended by the test
    std::string out;
    std::string err;
};

// The test's own guard against a suite that never ends; far beyond any bound the runs here have.
constexpr auto guard = std::chrono::seconds(150);

// Runs the suite with `args`, the fake in `mode`, its homes in `temp` and the given bound; `while_running` is
// called with the suite's process id while its output is being drained. Every process of the run carries
// `mark`, so that what one run leaves behind is never blamed on another.
SuiteRun run_suite(const std::vector<std::string>& args, const std::string& mode, const fs::path& temp,
                   const std::string& bound, const std::string& mark,
                   const std::function<void(pid_t)>& while_running = {}) {
    platform::SpawnRequest request;
    request.program = SUITE_ON_FAKE_PATH;
    request.arguments = args;
    request.environment = {{"FAKE_MIVO_MODE", mode}, {"TMPDIR", temp.string()}, {"NATIVE_MIVO_TIMEOUT", bound},
                           {owner_variable, mark}};
    request.stdin_mode = platform::Stdio::null;
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec);
    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    const auto give_up = Clock::now() + guard;
    platform::Drained drained;
    std::error_code drain_error;
    std::thread drainer([&] { drained = platform::drain_both(out, err, give_up, drain_error); });
    if (while_running) while_running(static_cast<pid_t>(child->id()));
    drainer.join();
    SuiteRun run;
    run.status = child->wait(give_up, ec);
    if (!run.status) {
        child->kill_tree(ec);
        child->wait(std::nullopt, ec);
    }
    run.out = std::move(drained.out);
    run.err = std::move(drained.err);
    return run;
}

std::string describe(const SuiteRun& run) {
    return "exit: " + (run.status ? platform::describe(*run.status) : std::string("did not end")) +
           "\n--- stdout ---\n" + run.out.substr(0, 20000) + "\n--- stderr ---\n" + run.err.substr(0, 20000);
}

struct ProcessIds {
    long pid = 0, ppid = 0, group = 0, session = 0;
};

ProcessIds ids_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    ProcessIds ids;
    ids.pid = pid;
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) return ids;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    rest >> state >> ids.ppid >> ids.group >> ids.session;
    return ids;
}

bool names_the_fake(long pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    return argv0.ends_with("/fake_mivo");
}

// The mark of one run: this process's, extended; the main's last sweep still finds it.
std::string run_mark(const fs::path& temp) { return owner_mark() + "." + temp.filename().string(); }

// A fake of the run is running: a tool the suite started, or what one left behind.
bool tool_running(const std::string& mark) {
    for (const std::string& line : marked_processes_now(mark))
        if (names_the_fake(std::stol(line))) return true;
    return false;
}

// A grandchild of the fake is running whose parent, the tool, has already exited: a process of the fake that
// is not the leader of its group (it stayed in the tool's) or that leads its own session (it escaped), and
// whose parent is no longer the fake.
bool orphan_holds_output(const std::string& mark) {
    for (const std::string& line : marked_processes_now(mark)) {
        ProcessIds ids = ids_of(std::stol(line));
        if (!names_the_fake(ids.pid) || names_the_fake(ids.ppid)) continue;
        if (ids.group != ids.pid || ids.session == ids.pid) return true;
    }
    return false;
}

struct WholeRun {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> report_holds;  // each must occur in the report
    const char* bound = bound_seconds;       // NATIVE_MIVO_TIMEOUT of the run
};

void PrintTo(const WholeRun& row, std::ostream* os) { *os << row.name; }

class BrokenTool : public testing::TestWithParam<WholeRun> {};

TEST_P(BrokenTool, RunEndsWithTheVerdictAndLeavesNothing) {
    const WholeRun& row = GetParam();
    const fs::path temp = fresh_dir("run");
    const std::string mark = run_mark(temp);
    SuiteRun run = run_suite(row.args, row.mode, temp, row.bound, mark);
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(row.exit_code)) << describe(run);
    for (const std::string& text : row.report_holds) EXPECT_NE(run.out.find(text), std::string::npos) << text;
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

const std::string setup_bounded = std::string("failed to run mivo setup testid") + timed_out;
// The poll checks need a tool that polls, which this fake is not; they are judged elsewhere.
const std::vector<std::string> all_but_polls = {"--test-threads", "22", "--skip", "poll", "--skip", "spool", "--skip", "deferred"};

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenTool,
    testing::Values(
        WholeRun{"GoodToolPasses", "good", all_but_polls, 0, {"19 passed; 0 failed"}},
        // Every run hangs, polls included: bounded, and the polls that failing checks released are ended too.
        WholeRun{"HangingTool", "hang", {"--test-threads", "22"}, 101, {setup_bounded, "0 passed; 22 failed"}},
        WholeRun{"HangingToolOneCheck", "hang", {"native_setup", "--exact"}, 101, {setup_bounded}},
        WholeRun{"GrandchildInGroup", "orphan-in-group", {"--test-threads", "22"}, 101, {setup_bounded}},
        WholeRun{"GrandchildEscapesGroup", "orphan-escapes", {"--test-threads", "22"}, 101, {setup_bounded}},
        // Moving tens of MiB is no wait on a broken tool: bounded generously, so that only the captures count.
        WholeRun{"Flood", "flood", {"native_setup", "native_list_empty", "--exact"}, 101,
                 {"list empty stdout should be empty", "1 passed; 1 failed"}, "120"},
        WholeRun{"InvalidUtf8Everywhere", "invalid-utf8-everywhere", all_but_polls, 101,
                 {"list empty stdout should be empty", "18 passed; 1 failed"}},
        WholeRun{"KilledBySignal", "killed-after-work", all_but_polls, 101,
                 {"setup should exit 0\n  left: -1\n right: 0"}},
        WholeRun{"ClosesInput", "closes-input", all_but_polls, 0, {"19 passed; 0 failed"}}),
    [](const testing::TestParamInfo<WholeRun>& info) { return std::string(info.param.name); });

struct Interruption {
    const char* name;
    int signal;
    const char* mode;
    bool (*stage)(const std::string& mark);  // what must be under way when the signal is sent
};

void PrintTo(const Interruption& row, std::ostream* os) { *os << row.name; }

class Interrupted : public testing::TestWithParam<Interruption> {};

// Without a bound, nothing but the interruption ends these runs.
TEST_P(Interrupted, EndsTheToolsRemovesTheHomesAndExits101) {
    const Interruption& row = GetParam();
    const fs::path temp = fresh_dir("interrupted");
    const std::string mark = run_mark(temp);
    bool started = false;
    SuiteRun run = run_suite({}, row.mode, temp, "0", mark, [&](pid_t suite) {
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < give_up && !(started = !homes_in(temp).empty() && row.stage(mark)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(suite, row.signal);
    });
    ASSERT_TRUE(started) << "the checks never started their tools";
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    static const std::regex line(
        "\nerror: interrupted; [1-9][0-9]* running checks? stopped: [a-z_, ]+; their tool processes were ended "
        "and [0-9]+ temporary homes? removed\n");
    EXPECT_TRUE(std::regex_search(run.err, line)) << describe(run);
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    testing::Values(Interruption{"SigintWhileToolsHang", SIGINT, "hang", tool_running},
                    Interruption{"SigtermWhileToolsHang", SIGTERM, "hang", tool_running},
                    Interruption{"SighupWhileToolsHang", SIGHUP, "hang", tool_running},
                    // The tool has exited and been reaped; what it left behind still holds the output, and no
                    // process the suite started is still running to lead the way to it.
                    Interruption{"SigintWhileGrandchildInGroupHoldsOutput", SIGINT, "orphan-in-group",
                                 orphan_holds_output},
                    Interruption{"SigtermWhileEscapedGrandchildHoldsOutput", SIGTERM, "orphan-escapes",
                                 orphan_holds_output}),
    [](const testing::TestParamInfo<Interruption>& info) { return std::string(info.param.name); });

}  // namespace
