// Whole runs of the real suite, built against the fake tool (native_mivo_on_fake_tool), as a child process: with a
// broken tool it ends, within the bound, with the right report and exit status, and leaves no process and no
// home behind; interrupted, it ends its tools, removes its homes and says so.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "platform/process.h"
#include "tests/fake_tool/fake_protocol.h"
#include "tests/reliability/registry_counts.h"
#include "tests/support/paths.h"
#include "tests/support/row_name.h"
#include "tests/support/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::Not;

namespace {

using test_support::PrintTo;

using namespace reliability;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Its status is empty when it did not end and was ended by the test.
using SuiteRun = Ran;

// The test's own guard against a suite that never ends; far beyond any bound the runs here have.
constexpr auto guard = std::chrono::seconds(150);

// How a run's own standard streams are laid out, beyond the defaults (input from the null device, both
// outputs piped to the test).
struct RunSetup {
    std::vector<platform::EnvChange> env;  // on top of the fake's mode, TMPDIR, bound, mark
    platform::Stdio stdout_mode = platform::Stdio::piped;
    platform::Stdio stderr_mode = platform::Stdio::piped;
    std::string close_stdout_after;  // close our read end once stdout holds this
    bool merge_stderr = false;       // standard error joins standard output, so that their order shows
};

// Runs the suite with `args`, the fake in `mode`, its homes in `temp` and the given bound; `while_running` is
// called with the suite's process id while its output is being drained. Every process of the run carries
// `mark`, so that what one run leaves behind is never blamed on another.
SuiteRun run_suite(const std::vector<std::string>& args, const std::string& mode, const fs::path& temp,
                   const std::string& bound, const std::string& mark,
                   const std::function<void(pid_t)>& while_running = {}, const RunSetup& setup = {}) {
    platform::SpawnRequest request;
    request.program = SUITE_ON_FAKE_PATH;
    request.arguments = args;
    if (setup.merge_stderr) {
        // The shell is replaced by the suite, whose process id stays the one the test knows.
        request.program = "/bin/sh";
        request.arguments = {"-c", "exec \"$0\" \"$@\" 2>&1", SUITE_ON_FAKE_PATH};
        request.arguments.insert(request.arguments.end(), args.begin(), args.end());
    }
    request.environment = {
        {"FAKE_MIVO_MODE", mode}, {"TMPDIR", temp.string()}, {"NATIVE_MIVO_TIMEOUT", bound}, {owner_variable, mark}};
    request.environment.insert(request.environment.end(), setup.env.begin(), setup.env.end());
    request.stdin_mode = platform::Stdio::null;
    request.stdout_mode = setup.stdout_mode;
    request.stderr_mode = setup.stderr_mode;
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec);
    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    const auto give_up = Clock::now() + guard;
    platform::Drained drained;
    std::error_code drain_error;
    std::thread drainer([&] {
        if (!setup.close_stdout_after.empty()) {
            // Read standard output alone until the text shows, then go away as `| head` would.
            drained.out = test_support::read_until(
                out, setup.close_stdout_after, std::chrono::ceil<std::chrono::milliseconds>(give_up - Clock::now()));
            out.close();
            std::string head = std::move(drained.out);
            drained = platform::drain_both(out, err, give_up, drain_error);
            drained.out = std::move(head);
            return;
        }
        drained = platform::drain_both(out, err, give_up, drain_error);
    });
    if (while_running) while_running(static_cast<pid_t>(child->id()));
    drainer.join();
    SuiteRun run;
    run.status = child->wait(give_up, ec);
    if (!run.status) platform::end_tree_and_reap(*child);
    run.out = std::move(drained.out);
    run.err = std::move(drained.err);
    return run;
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

// The bound of runs whose tool does not hang: it bounds each check as a whole, and a check of several runs
// under a sanitizer on a busy machine may take longer than the short bound the hanging tools are tried with.
constexpr const char* generous_bound = "60";

const std::vector<std::string> poll_checks = {"native_poll_and_deliver", "native_spool_fallback",
                                              "deferred_send_does_not_wake_idle_poll", "--exact"};

struct WholeRun {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    int exit_code;
    std::vector<std::string> report_holds;  // each must occur in the report
    const char* bound = generous_bound;     // NATIVE_MIVO_TIMEOUT of the run
    std::vector<platform::EnvChange> env = {};
};

class BrokenTool : public testing::TestWithParam<WholeRun> {};

TEST_P(BrokenTool, RunEndsWithTheVerdictAndLeavesNothing) {
    const WholeRun& row = GetParam();
    const fs::path temp = fresh_dir("run");
    const std::string mark = run_mark(temp);
    RunSetup setup;
    setup.env = row.env;
    SuiteRun run = run_suite(row.args, row.mode, temp, row.bound, mark, {}, setup);
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(row.exit_code)) << describe(run);
    for (const std::string& text : row.report_holds) EXPECT_THAT(run.out, HasSubstr(text)) << text;
    // However much the tool wrote, the report quotes at most what the suite keeps of it.
    EXPECT_LT(run.out.size(), std::size_t{65} << 20);
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

const std::string setup_bounded = std::string("failed to run mivo setup testid") + timed_out;

const std::size_t all_checks = count_of_checks();
const std::string every_check_at_once = std::to_string(all_checks);
const std::vector<std::string> all_but_polls = args_for_all_but_polls();
const std::size_t checks_but_polls = count_of_checks_but_polls();
std::string passed_failed(std::size_t passed, std::size_t failed) {
    return std::to_string(passed) + " passed; " + std::to_string(failed) + " failed";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BrokenTool,
    testing::Values(
        WholeRun{"GoodToolPasses", "good", all_but_polls, 0, {passed_failed(checks_but_polls, 0)}},
        // Every run hangs, polls included: bounded, and the polls that failing checks released are ended too.
        WholeRun{"HangingTool",
                 "hang",
                 {"--test-threads", every_check_at_once},
                 101,
                 {setup_bounded, passed_failed(0, all_checks)},
                 bound_seconds},
        WholeRun{"HangingToolOneCheck", "hang", {"native_setup", "--exact"}, 101, {setup_bounded}, bound_seconds},
        WholeRun{"GrandchildInGroup",
                 "orphan-in-group",
                 {"--test-threads", every_check_at_once},
                 101,
                 {setup_bounded},
                 bound_seconds},
        WholeRun{"GrandchildEscapesGroup",
                 "orphan-escapes",
                 {"--test-threads", every_check_at_once},
                 101,
                 {setup_bounded},
                 bound_seconds},
        // Moving tens of MiB is no wait on a broken tool: bounded generously, so that only the captures count.
        WholeRun{"Flood",
                 "flood",
                 {"native_setup", "native_list_empty", "--exact"},
                 101,
                 {"list empty stdout should be empty", "1 passed; 1 failed"},
                 "120"},
        WholeRun{"InvalidUtf8Everywhere",
                 "invalid-utf8-everywhere",
                 all_but_polls,
                 101,
                 {"list empty stdout should be empty", passed_failed(checks_but_polls - 1, 1)}},
        WholeRun{
            "KilledBySignal", "killed-after-work", all_but_polls, 101, {"setup should exit 0\n  left: -1\n right: 0"}},
        WholeRun{"ClosesInput", "closes-input", all_but_polls, 0, {passed_failed(checks_but_polls, 0)}},
        // A stream past the bound is read to its end and judged by its head and tail: the marker after the
        // flood still counts, and a message says how much was left out.
        WholeRun{"StderrPastTheBound",
                 "flood-stderr",
                 {"native_setup", "native_stop_all", "native_list_empty", "--exact"},
                 101,
                 {"setup stderr should contain 'READY:testid', got: ffff",
                  "ffff\n(the suite keeps the first and the last 32 MiB of a stream: 16777216 bytes of this one were "
                  "left out after its first 33554432 bytes)\n",
                  "list empty stdout should be empty", "1 passed; 2 failed"},
                 "120"},
        // A flood that never ends is ended by the check's bound, as any hang is, with nothing left behind.
        WholeRun{"EndlessFlood",
                 "flood-stderr",
                 {"native_setup", "--exact"},
                 101,
                 {"failed to run mivo setup testid: timed out after 3 s", "0 passed; 1 failed"},
                 "3",
                 {{"FAKE_MIVO_FLOOD_BYTES", "endless"}}},
        // A correct tool whose poll takes 0.7 s to register: the checks' own 0.5 s fail it and blame the
        // message's sender; stretched three times, it passes. A poll that never wakes fails however stretched.
        WholeRun{"SlowPollRegistration",
                 "poll-slow-registration",
                 poll_checks,
                 101,
                 {"deliver should confirm SENT:p2ptest, got: NO_PERCH:p2ptest\n",
                  "mivo send --deferred should exit 0; stderr: NO_PERCH:parent\n", "1 passed; 2 failed"}},
        WholeRun{"SlowPollRegistrationStretched",
                 "poll-slow-registration",
                 poll_checks,
                 0,
                 {"3 passed; 0 failed"},
                 generous_bound,
                 {{"NATIVE_MIVO_TIME_SCALE", "3"}}},
        WholeRun{"NeverWakesStretched",
                 "poll-slow-registration-never-wakes",
                 {"deferred_send_does_not_wake_idle_poll", "--exact"},
                 101,
                 {"normal send did not wake poll within 6 s; captured stdout: \n", "0 passed; 1 failed"},
                 generous_bound,
                 {{"NATIVE_MIVO_TIME_SCALE", "3"}}},
        // A daemon that escaped the tool's group keeps making the homes again after their checks removed them,
        // while its checks pass: the end of the run ends it and removes the homes again.
        WholeRun{"EscapedDaemonRemakesHomes", "escaped-daemon", all_but_polls, 0, {passed_failed(checks_but_polls, 0)}},
        // Each command takes 1.8 s, within a 2 s bound for one wait; the check's third run passes the bound of
        // the check as a whole.
        WholeRun{"BoundIsForTheWholeCheck",
                 "slow",
                 {"native_reply", "--exact"},
                 101,
                 {"timed out after 2 s", "0 passed; 1 failed"},
                 "2"}),
    test_support::RowName());

struct Interruption {
    const char* name;
    int signal;
    const char* mode;
    bool (*stage)(const std::string& mark);  // what must be under way when the signal is sent
};

class Interrupted : public testing::TestWithParam<Interruption> {};

// Without a bound, nothing but the interruption ends these runs. A fixed number of checks run at once, each
// held by its tool, and the signal waits until every one of them has its home: a check just started has none
// yet, and would then be stopped with no home to remove.
TEST_P(Interrupted, EndsTheToolsRemovesTheHomesAndExits101) {
    const Interruption& row = GetParam();
    const fs::path temp = fresh_dir("interrupted");
    const std::string mark = run_mark(temp);
    constexpr std::size_t at_once = 4;
    bool started = false;
    SuiteRun run = run_suite({"--test-threads", std::to_string(at_once)}, row.mode, temp, "0", mark, [&](pid_t suite) {
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < give_up && !(started = homes_in(temp).size() == at_once && row.stage(mark)))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(suite, row.signal);
    });
    ASSERT_TRUE(started) << "the checks never started their tools";
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    static const std::regex line(
        "\nerror: interrupted; ([1-9][0-9]*) running checks? stopped: [a-z_, ]+; their tool processes were ended "
        "and ([0-9]+) temporary homes? removed\n");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(run.err, said, line)) << describe(run);
    // Each check stopped had its home, and every one was removed, whoever removed it.
    EXPECT_EQ(said[2].str(), said[1].str()) << describe(run);
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    testing::Values(
        Interruption{"SigintWhileToolsHang", SIGINT, "hang", tool_running},
        Interruption{"SigtermWhileToolsHang", SIGTERM, "hang", tool_running},
        Interruption{"SighupWhileToolsHang", SIGHUP, "hang", tool_running},
        Interruption{"SigquitWhileToolsHang", SIGQUIT, "hang", tool_running},
        // The tool has exited and been reaped; what it left behind still holds the output, and no
        // process the suite started is still running to lead the way to it.
        Interruption{"SigintWhileGrandchildInGroupHoldsOutput", SIGINT, "orphan-in-group", orphan_holds_output},
        Interruption{"SigtermWhileEscapedGrandchildHoldsOutput", SIGTERM, "orphan-escapes", orphan_holds_output}),
    test_support::RowName());

// Once interrupted, the run neither starts a check nor reports a result, and its last line names exactly the
// checks that were running: started (json "started" events) and not reported. Slow commands keep checks
// starting and finishing throughout, so the signal lands at a different point of the run each time.
TEST(InterruptedReport, NamesExactlyTheChecksStartedAndNotReported) {
    static const std::regex started(R"re("event": "started", "name": "([a-z_]+)")re");
    static const std::regex finished(R"re("name": "([a-z_]+)", "event": "(ok|failed)")re");
    static const std::regex named("running checks? stopped: ([a-z_, ]+);");
    for (int attempt = 0; attempt < 6; ++attempt) {
        const fs::path temp = fresh_dir("interrupted-report");
        const std::string mark = run_mark(temp);
        RunSetup setup;
        setup.env = {{"NATIVE_MIVO_UNSTABLE", "1"}};
        std::vector<std::string> args = all_but_polls;
        args[1] = "3";
        args.insert(args.end(), {"-Z", "unstable-options", "--format", "json"});
        SuiteRun run = run_suite(
            args, "slow", temp, "0", mark,
            [&](pid_t suite) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1900 + 700 * attempt));
                ::kill(suite, SIGINT);
            },
            setup);
        ASSERT_TRUE(run.status.has_value()) << describe(run);
        EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
        std::set<std::string> running;
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), started), end; it != end; ++it)
            running.insert((*it)[1]);
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), finished), end; it != end; ++it)
            EXPECT_EQ(running.erase((*it)[1]), 1u) << "reported but never started: " << (*it)[1];
        std::smatch line;
        ASSERT_TRUE(std::regex_search(run.err, line, named)) << describe(run);
        std::set<std::string> stopped;
        std::string list = line[1];
        for (std::size_t at = 0; at < list.size();) {
            std::size_t comma = list.find(", ", at);
            stopped.insert(list.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            at = comma == std::string::npos ? list.size() : comma + 2;
        }
        EXPECT_EQ(stopped, running) << describe(run);
        EXPECT_THAT(run.out, Not(HasSubstr("\"type\": \"suite\", \"event\": \"failed\""))) << describe(run);
        EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
        EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
    }
}

// A run that has to give up mid-way (its report cannot be written, as when `| head -n 3` stops reading) ends
// every tool and removes every home of the checks still running, as an interrupted run does.
TEST(GivenUpRun, LeavesNoHomeAndNoProcess) {
    const fs::path temp = fresh_dir("given-up");
    const std::string mark = run_mark(temp);
    RunSetup setup;
    setup.close_stdout_after = "running " + every_check_at_once + " tests\n";
    SuiteRun run = run_suite({"--test-threads", every_check_at_once}, "hang", temp, bound_seconds, mark, {}, setup);
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("error: io error when listing tests: ")) << describe(run);
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

// The children of `pid` that have ended and wait to be reaped.
std::size_t zombie_children(pid_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        std::string name = dir.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(dir.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        std::size_t close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        if (line[close + 2] == 'Z' && std::atol(line.c_str() + close + 4) == pid) ++count;
    }
    return count;
}

// A number the fake's fork-hopper wrote, or 0 while the file is missing or being rewritten.
unsigned long hops_in(const fs::path& file) {
    std::ifstream in(file);
    unsigned long hops = 0;
    return in >> hops ? hops : 0;
}

// A daemon that forks and lets its parent exit every 0.5 ms, in a group it does not lead, and rewrites a file
// in its check's home each time: the run reaps its ended processes as it goes, ends it with the run, whose home
// then stays removed, and says nothing of a home it did remove in the end.
TEST(ForkHopper, IsEndedWithTheRunAndPilesUpNoZombies) {
    const fs::path temp = fresh_dir("hopper");
    const fs::path gate = fresh_dir("gate") / "open";
    const std::string mark = run_mark(temp);
    // Far more forks than the zombies allowed at any moment: a run that reaps nothing fails by far. The allowance
    // leaves room for a loaded machine, where a scan of the process table takes a while.
    constexpr unsigned long enough_hops = 1200;
    constexpr std::size_t zombies_allowed = 400;
    unsigned long hops = 0;
    std::size_t most_zombies = 0;
    RunSetup setup;
    setup.env = {{fake_tool::gate_variable, gate.string()}};
    setup.merge_stderr = true;
    SuiteRun run = run_suite(
        {"native_setup", "--exact"}, "fork-hopper", temp, generous_bound, mark,
        [&](pid_t suite) {
            const auto give_up = Clock::now() + std::chrono::seconds(60);
            while (hops < enough_hops && Clock::now() < give_up) {
                most_zombies = std::max(most_zombies, zombie_children(suite));
                for (const std::string& home : homes_in(temp))
                    hops = std::max(hops, hops_in(temp / home / ".ulm" / "mivoery" / "hops"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::ofstream{gate};
        },
        setup);
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_GE(hops, enough_hops) << "the daemon never got going";
    EXPECT_LT(most_zombies, zombies_allowed) << "ended processes piled up unreaped";
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(0)) << describe(run);
    EXPECT_THAT(run.out, HasSubstr("1 passed; 0 failed")) << describe(run);
    EXPECT_THAT(run.out, Not(HasSubstr("warning:"))) << describe(run);
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
    // Nothing of the run is left to make the home again: a while later it is still gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

struct HeldHome {
    const char* name;
    bool interrupt;     // ended by SIGINT, else the check passes and the run ends on its own
    int exit_code;      // which the warning leaves as it is
    const char* ender;  // the line the warning comes after
};

class HomeThatCannotBeRemoved : public testing::TestWithParam<HeldHome> {};

// A part of the home held by someone outside the run (this test) cannot be removed when the check ends nor at
// the end of the run: one warning line, after everything else the run says, the exit status unchanged.
TEST_P(HomeThatCannotBeRemoved, IsSaidOnceAfterTheReport) {
    if (!test_support::HeldDirectory::possible()) GTEST_SKIP() << "nothing holds a directory against root here";
    const HeldHome& row = GetParam();
    const fs::path temp = fresh_dir("held");
    const fs::path gate = fresh_dir("gate") / "open";
    const std::string mark = run_mark(temp);
    std::optional<test_support::HeldDirectory> held;
    fs::path home;
    RunSetup setup;
    setup.env = {{fake_tool::gate_variable, gate.string()}};
    setup.merge_stderr = true;
    SuiteRun run = run_suite(
        {"native_setup", "--exact"}, "good", temp, row.interrupt ? "0" : generous_bound, mark,
        [&](pid_t suite) {
            // The tool waits at the gate: its check is running, its home in place.
            const auto give_up = Clock::now() + std::chrono::seconds(60);
            while (Clock::now() < give_up && !(tool_running(mark) && !homes_in(temp).empty()))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::vector<std::string> homes = homes_in(temp);
            if (!homes.empty()) {
                home = temp / homes.front();
                fs::create_directories(home / "held");
                std::ofstream(home / "held" / "file") << "x";
                held.emplace(home / "held");
            }
            if (row.interrupt) ::kill(suite, SIGINT);
            else std::ofstream{gate};
        },
        setup);
    ASSERT_FALSE(home.empty()) << "the check never made its home";
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(row.exit_code)) << describe(run);
    const std::string warning = "warning: failed to remove the temporary home " + home.string() + ": ";
    ASSERT_THAT(run.out, HasSubstr(warning)) << describe(run);
    std::size_t at = run.out.find(warning);
    EXPECT_THAT(run.out.substr(at + 1), Not(HasSubstr(warning))) << "said twice\n" << describe(run);
    EXPECT_EQ(run.out.find('\n', at), run.out.size() - 1) << "not the last line\n" << describe(run);
    std::size_t ender = run.out.find(row.ender);
    EXPECT_TRUE(ender != std::string::npos && ender < at) << describe(run);
    EXPECT_TRUE(fs::exists(home / "held" / "file")) << "what was held went";
    EXPECT_FALSE(fs::exists(home / ".claude")) << "the rest stayed";
    held.reset();
    fs::remove_all(home);
    EXPECT_EQ(leftover_processes(mark), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, HomeThatCannotBeRemoved,
                         testing::Values(HeldHome{"RunEndsOnItsOwn", false, 0, "test result: ok. 1 passed"},
                                         HeldHome{"RunInterrupted", true, 101,
                                                  "\nerror: interrupted; 1 running check stopped"}),
                         test_support::RowName());

struct ClosedAtStart {
    const char* name;
    platform::Stdio stdout_mode;
    platform::Stdio stderr_mode;
    int exit_code;
    const char* log;    // the log file's whole content
    const char* error;  // what standard error must hold, if it is open
};

class ClosedStream : public testing::TestWithParam<ClosedAtStart> {};

// A standard stream closed by whoever started the suite never lends its number to the log file: the report
// to a closed standard output is an output error, and the log holds its own lines alone.
TEST_P(ClosedStream, IsNoFileOfOursAndWritingToItFails) {
    const ClosedAtStart& row = GetParam();
    const fs::path temp = fresh_dir("closed");
    const fs::path log = temp / "log";
    RunSetup setup;
    setup.stdout_mode = row.stdout_mode;
    setup.stderr_mode = row.stderr_mode;
    SuiteRun run = run_suite({"--logfile", log.string(), "--exact", "native_setup"}, "good", temp, generous_bound,
                             run_mark(temp), {}, setup);
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(row.exit_code)) << describe(run);
    std::ifstream in(log, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row.log);
    EXPECT_THAT(run.err, HasSubstr(row.error)) << describe(run);
    EXPECT_EQ(homes_in(temp), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStream,
                         testing::Values(ClosedAtStart{"Stdout", platform::Stdio::closed, platform::Stdio::piped, 101,
                                                       "", "error: io error when listing tests: Bad file descriptor\n"},
                                         ClosedAtStart{"Stderr", platform::Stdio::piped, platform::Stdio::closed, 0,
                                                       "ok native_setup\n", ""}),
                         test_support::RowName());

}  // namespace
