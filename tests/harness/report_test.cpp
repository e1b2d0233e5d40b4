// The shapes of the pretty and terse reports, capture, threads, order and the log file, over small synthetic
// checks that pass, fail with and without output, and write to both of their streams.
#include "harness_fixture.h"

#include "platform/thread.h"
#include "suite/harness/capture.h"
#include "suite/harness/logfile.h"
#include "suite/harness/shuffle.h"
#include "tooling/expect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>

using testing::HasSubstr;
using testing::Not;

namespace harness_test {
namespace {

using suite::integration_check;
using Env = std::map<std::string, std::string>;
const Env unlocked{{"NATIVE_MIVO_UNSTABLE", ""}};

void passes() {}
void talks_and_passes() { suite::check_output("gamma says hi\n"); }
void fails_with_output() {
    suite::check_output("beta out\n");
    suite::check_output("beta err\n", true);
    tooling::fail("beta expected 1\n  got 2");
}
void fails_quietly() { tooling::fail("zeta failed"); }

constexpr std::array basic = {
    integration_check("alpha_passes", 1, passes),
    integration_check("beta_fails_with_output", 2, fails_with_output),
    integration_check("gamma_talks_and_passes", 3, talks_and_passes),
    integration_check("zeta_fails_quietly", 4, fails_quietly),
};

const std::string note =
    "note: no backtrace is recorded; the location above is the expectation that failed; set "
    "NATIVE_MIVO_ARTIFACTS=DIR to keep each failed check's tool runs, home and a reproducer in DIR\n";

TEST(PrettyReport, OneThreadWithFailuresAndTheirOutput) {
    RunSetup setup;
    HarnessRun result = run(basic, {"--test-threads", "1"}, setup);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        normalise(result.out),
        "\nrunning 4 tests\n"
        "test alpha_passes ... ok\n"
        "test beta_fails_with_output ... FAILED\n"
        "test gamma_talks_and_passes ... ok\n"
        "test zeta_fails_quietly ... FAILED\n"
        "\nfailures:\n"
        "\n---- beta_fails_with_output stdout ----\n"
        "beta out\nbeta err\n"
        "\nthread 'beta_fails_with_output' (ID) panicked at LOC:\nbeta expected 1\n  got 2\n" +
            note +
            "\n---- zeta_fails_quietly stdout ----\n"
            "\nthread 'zeta_fails_quietly' (ID) panicked at LOC:\nzeta failed\n"
            "\n\nfailures:\n"
            "    beta_fails_with_output\n"
            "    zeta_fails_quietly\n"
            "\ntest result: FAILED. 2 passed; 2 failed; 0 ignored; 0 measured; 0 filtered out; finished in T\n\n");
    // The location is the failing expectation's, in this file.
    EXPECT_THAT(result.out, HasSubstr("panicked at tests/harness/report_test.cpp:")) << result.out;
}

std::mutex sink_mutex;
std::string sink_text;
void collect(std::string_view text, bool to_stderr) {
    std::lock_guard lock(sink_mutex);
    sink_text += to_stderr ? "[err]" : "[out]";
    sink_text.append(text);
}

TEST(PrettyReport, WithoutCaptureOutputGoesStraightOutAndNoBlocksAreShown) {
    for (auto how : std::vector<std::pair<std::vector<std::string>, Env>>{
             {{"--no-capture"}, {}}, {{"--nocapture"}, {}}, {{}, {{"NATIVE_MIVO_NOCAPTURE", "yes"}}}}) {
        sink_text.clear();
        suite::set_uncaptured_sink(collect);
        RunSetup setup;
        setup.env = how.second;
        auto args = how.first;
        args.insert(args.end(), {"--test-threads", "1", "beta", "zeta"});
        HarnessRun result = run(basic, args, setup);
        suite::set_uncaptured_sink(nullptr);
        EXPECT_EQ(result.status, 101);
        EXPECT_EQ(
            normalise(result.out),
            "\nrunning 2 tests\n"
            "test beta_fails_with_output ... FAILED\n"
            "test zeta_fails_quietly ... FAILED\n"
            "\nfailures:\n"
            "\nfailures:\n"
            "    beta_fails_with_output\n"
            "    zeta_fails_quietly\n"
            "\ntest result: FAILED. 0 passed; 2 failed; 0 ignored; 0 measured; 2 filtered out; finished in T\n\n");
        EXPECT_EQ(normalise(sink_text),
                  "[out]beta out\n[err]beta err\n"
                  "[err]\nthread 'beta_fails_with_output' (ID) panicked at LOC:\nbeta expected 1\n  got 2\n" +
                      note + "[err]\nthread 'zeta_fails_quietly' (ID) panicked at LOC:\nzeta failed\n");
    }
}

TEST(PrettyReport, ShowOutputAddsTheSuccessesSection) {
    HarnessRun result = run(basic, {"--test-threads", "1", "--show-output", "alpha", "gamma"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(normalise(result.out),
              "\nrunning 2 tests\n"
              "test alpha_passes ... ok\n"
              "test gamma_talks_and_passes ... ok\n"
              "\nsuccesses:\n"
              "\n---- gamma_talks_and_passes stdout ----\ngamma says hi\n"
              "\n\nsuccesses:\n"
              "    alpha_passes\n"
              "    gamma_talks_and_passes\n"
              "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 2 filtered out; finished in T\n\n");
}

// One line per check shows its name while it runs with one thread: the check sees its own name already written.
std::string* live_out = nullptr;
std::string seen_while_running;
void looks_at_the_report() { seen_while_running = *live_out; }
constexpr std::array looking = {integration_check("looks_at_the_report", 1, looks_at_the_report)};

TEST(PrettyReport, WithOneThreadTheNameIsWrittenWhenTheCheckStarts) {
    std::string out;
    live_out = &out;
    suite::HarnessIo io;
    io.out = [&](std::string_view text) { out.append(text); };
    io.err = [](std::string_view) {};
    io.env = [](const std::string&) { return std::optional<std::string>(); };
    io.hardware_threads = 1;
    EXPECT_EQ(suite::run_harness(looking, {"p"}, io), 0);
    EXPECT_EQ(seen_while_running, "\nrunning 1 test\ntest looks_at_the_report ... ");
    seen_while_running.clear();
    out.clear();
    EXPECT_EQ(suite::run_harness(looking, {"p", "--test-threads", "2"}, io), 0);
    EXPECT_THAT(seen_while_running, Not(HasSubstr("test looks_at_the_report"))) << seen_while_running;
    live_out = nullptr;
}

// Completion order with several threads: the first check waits until the second has finished its body.
std::mutex order_mutex;
std::condition_variable order_cv;
bool second_done = false;
void waits_for_second() {
    std::unique_lock lock(order_mutex);
    order_cv.wait_for(lock, std::chrono::seconds(10), [] { return second_done; });
    lock.unlock();
    platform::sleep_ms(200);  // lets the second check's result reach the report first
}
void second_finishes() {
    std::lock_guard lock(order_mutex);
    second_done = true;
    order_cv.notify_all();
}
constexpr std::array ordered = {
    integration_check("a_waits_for_b", 1, waits_for_second),
    integration_check("b_finishes_first", 2, second_finishes),
};

TEST(PrettyReport, WithSeveralThreadsLinesComeInCompletionOrder) {
    second_done = false;
    HarnessRun result = run(ordered, {"--test-threads", "2"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(normalise(result.out),
              "\nrunning 2 tests\n"
              "test b_finishes_first ... ok\n"
              "test a_waits_for_b ... ok\n"
              "\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in T\n\n");
}

// Each check runs on a thread of its own; at most N at once.
std::atomic<int> running_now{0};
std::atomic<int> most_at_once{0};
void counts_overlap() {
    int now = ++running_now;
    int seen = most_at_once.load();
    while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {}
    platform::sleep_ms(20);
    --running_now;
}
constexpr std::array overlapping = {
    integration_check("o1", 1, counts_overlap), integration_check("o2", 2, counts_overlap),
    integration_check("o3", 3, counts_overlap), integration_check("o4", 4, counts_overlap),
    integration_check("o5", 5, counts_overlap), integration_check("o6", 6, counts_overlap),
    integration_check("o7", 7, counts_overlap),
};

TEST(Threads, NeverMoreChecksAtOnceThanWorkers) {
    for (int threads : {1, 2, 3}) {
        most_at_once = 0;
        HarnessRun result = run(overlapping, {"--test-threads", std::to_string(threads)});
        EXPECT_EQ(result.status, 0);
        EXPECT_LE(most_at_once.load(), threads);
        EXPECT_GE(most_at_once.load(), 1);
    }
}

// Two checks that can only both pass when they run side by side.
std::mutex meet_mutex;
std::condition_variable meet_cv;
int arrived = 0;
void meets_the_other() {
    std::unique_lock lock(meet_mutex);
    ++arrived;
    meet_cv.notify_all();
    tooling::expect_true(meet_cv.wait_for(lock, std::chrono::seconds(10), [] { return arrived >= 2; }),
                         "the other check ran at the same time");
}
constexpr std::array meeting = {integration_check("meet_a", 1, meets_the_other),
                                integration_check("meet_b", 2, meets_the_other)};

TEST(Threads, WorkersRunChecksSideBySide) {
    arrived = 0;
    RunSetup setup;
    setup.hardware_threads = 2;  // the default thread count is the hardware's
    HarnessRun result = run(meeting, {}, setup);
    EXPECT_EQ(result.status, 0) << result.out;
}

TEST(Threads, EachFailureReportNamesItsOwnThread) {
    HarnessRun result = run(basic, {"--test-threads", "2", "beta", "zeta"});
    std::regex header(R"(thread '(\w+)' \((\d+)\) panicked at )");
    std::map<std::string, std::string> ids;
    for (std::sregex_iterator it(result.out.begin(), result.out.end(), header), end; it != end; ++it)
        ids[(*it)[1]] = (*it)[2];
    ASSERT_EQ(ids.size(), 2u) << result.out;
    EXPECT_NE(ids["beta_fails_with_output"], ids["zeta_fails_quietly"]);
    EXPECT_NE(ids["beta_fails_with_output"], std::to_string(platform::current_thread_id()));
    // The note follows the first report of the run only.
    ASSERT_THAT(result.out, HasSubstr("note: no backtrace"));
    auto first = result.out.find("note: no backtrace");
    EXPECT_THAT(result.out.substr(first + 1), Not(HasSubstr("note: no backtrace")));
}

TEST(Threads, TheNoteComesBackInEveryRun) {
    for (int i = 0; i < 2; ++i) {
        HarnessRun result = run(basic, {"zeta"});
        EXPECT_THAT(result.out, HasSubstr(note)) << "run " << i;
    }
}

// Terse: 87 result characters per line, failures on lines of their own.
struct Many {
    std::vector<std::string> names;
    std::vector<suite::Check> checks;
    explicit Many(std::size_t count, std::size_t failing) {
        names.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::string digits = std::to_string(i);
            names.push_back("p" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits);
        }
        for (std::size_t i = 0; i < count; ++i)
            checks.push_back(integration_check(names[i], 1, i == failing ? fails_quietly : passes));
    }
};

TEST(TerseReport, LinesEndEvery87ResultsAndFailuresStandAlone) {
    static const Many many(200, 100);
    HarnessRun result = run(many.checks, {"-q", "--test-threads", "1"});
    EXPECT_EQ(result.status, 101);
    auto lines = lines_of(result.out);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "running 200 tests");
    EXPECT_EQ(lines[2], std::string(87, '.') + " 87/200");
    EXPECT_EQ(lines[3], std::string(13, '.') + " 100/200");
    EXPECT_EQ(lines[4], "p100 --- FAILED");
    EXPECT_EQ(lines[5], std::string(87, '.') + " 188/200");
    EXPECT_EQ(lines[6], std::string(12, '.'));
    EXPECT_EQ(lines[7], "failures:");
    EXPECT_THAT(normalise(result.out),
                HasSubstr("\nfailures:\n    p100\n\ntest result: FAILED. 199 passed; 1 failed; 0 ignored; "
                          "0 measured; 0 filtered out; finished in T\n\n"));
}

TEST(TerseReport, AFailureFirstNeedsNoProgressAndIgnoredChecksShowI) {
    HarnessRun failing = run(basic, {"--format", "terse", "--test-threads", "1", "zeta", "alpha"});
    EXPECT_TRUE(
        normalise(failing.out).starts_with("\nrunning 2 tests\n. 1/2\nzeta_fails_quietly --- FAILED\n\nfailures:\n"))
        << failing.out;
    HarnessRun first = run(basic, {"--format", "terse", "zeta"});
    EXPECT_TRUE(first.out.starts_with("\nrunning 1 test\nzeta_fails_quietly --- FAILED\n")) << first.out;
    HarnessRun bench = run(basic, {"-q", "--bench"});
    EXPECT_EQ(normalise(bench.out),
              "\nrunning 4 tests\niiii\ntest result: ok. 0 passed; 0 failed; 4 ignored; 0 measured; 0 filtered out; "
              "finished in T\n\n");
}

TEST(Colour, AnsiSequencesOnlyWhenAskedOrOnATerminalWithCapture) {
    struct Row {
        std::vector<std::string> args;
        bool terminal;
        bool coloured;
        std::optional<std::string> no_color = std::nullopt;  // NO_COLOR
    };
    const Row rows[] = {
        {{}, false, false},
        {{}, true, true},
        {{"--no-capture"}, true, false},
        {{"--color", "always"}, false, true},
        {{"--color=never"}, true, false},
        {{"--color", "auto"}, true, true},
        // NO_COLOR, set and not empty, turns the automatic colour off; asked for outright, colour stays.
        {{}, true, false, "1"},
        {{"--color", "auto"}, true, false, "no"},
        {{}, true, true, ""},
        {{"--color", "always"}, true, true, "1"},
    };
    for (const Row& row : rows) {
        RunSetup setup;
        setup.terminal = row.terminal;
        if (row.no_color) setup.env["NO_COLOR"] = *row.no_color;
        auto args = row.args;
        args.push_back("alpha");
        HarnessRun result = run(basic, args, setup);
        if (row.coloured) {
            EXPECT_THAT(result.out, HasSubstr("\x1b[32mok\x1b[0m"))
                << testing::PrintToString(row.args) << " terminal " << row.terminal;
        } else {
            EXPECT_THAT(result.out, Not(HasSubstr("\x1b")))
                << testing::PrintToString(row.args) << " terminal " << row.terminal;
        }
    }
    HarnessRun failing = run(basic, {"--color", "always", "-q", "zeta"});
    EXPECT_THAT(failing.out, HasSubstr("zeta_fails_quietly --- \x1b[31mFAILED\x1b[0m\n"));
    EXPECT_THAT(failing.out, HasSubstr("test result: \x1b[31mFAILED\x1b[0m. 0 passed"));
}

void sleeps_a_little() { platform::sleep_ms(5); }
constexpr std::array timed = {integration_check("sleeps_a_little", 1, sleeps_a_little)};

TEST(Time, ReportTimeColoursAgainstTheThresholds) {
    struct Row {
        const char* thresholds;
        const char* expected;  // after the result word
    };
    const Row rows[] = {
        {"3600000,3600000", "ok <Ts>\n"},
        {"0,3600000", "ok \x1b[33m<Ts>\x1b[0m\n"},
        {"0,0", "ok \x1b[31m<Ts>\x1b[0m\n"},
    };
    for (const Row& row : rows) {
        RunSetup setup;
        setup.env = unlocked;
        setup.env["NATIVE_MIVO_TIME_INTEGRATION"] = row.thresholds;
        HarnessRun result = run(timed, {"-Zunstable-options", "--report-time", "--color", "always"}, setup);
        std::string out = std::regex_replace(result.out, std::regex(R"(<\d+\.\d{3}s>)"), "<Ts>");
        EXPECT_THAT(out, HasSubstr(std::string("test sleeps_a_little ... \x1b[32mok\x1b[0m") + (row.expected + 2)))
            << row.thresholds << ": " << result.out;
    }
    RunSetup plain;
    plain.env = unlocked;
    HarnessRun defaults = run(timed, {"-Zunstable-options", "--report-time"}, plain);
    EXPECT_THAT(normalise(defaults.out), HasSubstr("test sleeps_a_little ... ok <Ts>\n")) << defaults.out;
}

TEST(Time, EnsureTimeFailsACheckBeyondItsCriticalTime) {
    RunSetup setup;
    setup.env = unlocked;
    setup.env["NATIVE_MIVO_TIME_INTEGRATION"] = "0,0";
    HarnessRun result = run(timed, {"-Zunstable-options", "--ensure-time"}, setup);
    EXPECT_EQ(result.status, 101);
    EXPECT_THAT(normalise(result.out), HasSubstr("test sleeps_a_little ... FAILED (time limit exceeded) <Ts>\n"))
        << result.out;
    EXPECT_THAT(result.out, HasSubstr("\nfailures:\n\nfailures:\n    sleeps_a_little\n")) << result.out;
    setup.env["NATIVE_MIVO_TIME_INTEGRATION"] = "3600000,3600000";
    EXPECT_EQ(run(timed, {"-Zunstable-options", "--ensure-time"}, setup).status, 0);
}

TEST(FailFast, NoCheckStartsAfterTheFirstFailure) {
    RunSetup setup;
    setup.env = unlocked;
    HarnessRun result = run(basic, {"-Zunstable-options", "--fail-fast", "--test-threads", "1"}, setup);
    EXPECT_EQ(result.status, 101);
    auto out = normalise(result.out);
    EXPECT_THAT(out, HasSubstr("test alpha_passes ... ok\ntest beta_fails_with_output ... FAILED\n\nfailures:")) << out;
    EXPECT_THAT(out, Not(HasSubstr("gamma")));
    EXPECT_THAT(out, HasSubstr("1 passed; 1 failed;"));
}

// Checks with modes, ignored checks and checks that break the rules.
void throws_runtime_error() { throw std::runtime_error("boom"); }
void fails_with_haystack() { tooling::fail("haystack"); }
constexpr suite::Check with_mode(suite::Check check, suite::ShouldFail mode, bool compile_fail, bool compile_only) {
    check.should_fail = mode;
    check.should_fail_message = "needle";
    check.compile_fail = compile_fail;
    check.compile_only = compile_only;
    return check;
}
constexpr suite::Check ignored_check(suite::Check check) {
    check.ignore = true;
    check.ignore_message = "needs a network";
    return check;
}
constexpr std::array unusual = {
    with_mode(integration_check("m_compile", 1, passes), suite::ShouldFail::no, false, true),
    with_mode(integration_check("m_compile_fail", 2, passes), suite::ShouldFail::no, true, false),
    ignored_check(integration_check("m_ignored", 3, passes)),
    with_mode(integration_check("m_panic_mismatch", 4, fails_with_haystack), suite::ShouldFail::yes_with_message, false,
              false),
    with_mode(integration_check("m_panic_missing", 5, passes), suite::ShouldFail::yes, false, false),
    with_mode(integration_check("m_panics", 6, fails_quietly), suite::ShouldFail::yes, false, false),
    integration_check("m_throws", 7, throws_runtime_error),
};

TEST(Modes, ResultLinesCarryTheModeAndIgnoredChecksTheirReason) {
    HarnessRun result = run(unusual, {"--test-threads", "1"});
    EXPECT_EQ(result.status, 101);
    auto out = normalise(result.out);
    EXPECT_TRUE(
        out.starts_with("\nrunning 7 tests\n"
                        "test m_compile - compile ... ok\n"
                        "test m_compile_fail - compile fail ... ok\n"
                        "test m_ignored ... ignored, needs a network\n"
                        "test m_panic_mismatch - should panic ... FAILED\n"
                        "test m_panic_missing - should panic ... FAILED\n"
                        "test m_panics - should panic ... ok\n"
                        "test m_throws ... FAILED\n"))
        << out;
    EXPECT_THAT(out, HasSubstr("---- m_panic_missing stdout ----\nnote: test did not panic as expected\n"));
    EXPECT_THAT(out, HasSubstr("note: panic did not contain expected string\n      panic message: haystack\n expected "
                               "substring: needle\n"));
    EXPECT_TRUE(std::regex_search(out, std::regex("\nthread 'm_throws' \\(\\d+\\) panicked at <unknown>:\n"
                                                  "the check raised an unexpected error: boom\n")))
        << out;
    EXPECT_THAT(out, HasSubstr("3 passed; 3 failed; 1 ignored; 0 measured; 0 filtered out")) << out;
}

TEST(Modes, IgnoredSelectionAndExcludingExpectedFailures) {
    HarnessRun only = run(unusual, {"--ignored"});
    EXPECT_THAT(normalise(only.out), HasSubstr("running 1 test\ntest m_ignored ... ok\n")) << only.out;
    EXPECT_THAT(only.out, HasSubstr("1 passed; 0 failed; 0 ignored; 0 measured; 6 filtered out"));
    HarnessRun included = run(unusual, {"--include-ignored", "m_ignored"});
    EXPECT_THAT(included.out, HasSubstr("test m_ignored ... ok\n"));
    RunSetup setup;
    setup.env = unlocked;
    HarnessRun excluded = run(unusual, {"-Zunstable-options", "--exclude-should-panic", "--test-threads", "1"}, setup);
    EXPECT_THAT(excluded.out, HasSubstr("running 4 tests\n")) << excluded.out;
    EXPECT_THAT(excluded.out, Not(HasSubstr("should panic")));
    EXPECT_THAT(excluded.out, HasSubstr("3 filtered out"));
}

std::filesystem::path temp_path(const std::string& leaf) {
    auto dir = std::filesystem::temp_directory_path() /
               ("native_mivo_harness_test_" + std::to_string(platform::current_thread_id()));
    std::filesystem::create_directories(dir);
    return dir / leaf;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogFile, OneLinePerFinishedCheck) {
    auto path = temp_path("run.log");
    {
        std::ofstream old(path);
        old << "left from an earlier run\n";
    }
    HarnessRun result = run(basic, {"--logfile", path.string(), "--test-threads", "1"});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "warning: `--logfile` is deprecated");
    EXPECT_EQ(read_file(path),
              "ok alpha_passes\nfailed beta_fails_with_output\nok gamma_talks_and_passes\n"
              "failed zeta_fails_quietly\n");
    HarnessRun modes = run(unusual, {"--logfile=" + path.string(), "--test-threads", "1"});
    EXPECT_EQ(read_file(path),
              "ok m_compile\nok m_compile_fail\nignored: needs a network m_ignored\n"
              "failed: panic did not contain expected string       panic message: haystack  expected substring: "
              "needle m_panic_mismatch\n"
              "failed: test did not panic as expected m_panic_missing\nok m_panics\nfailed m_throws\n");
    std::filesystem::remove_all(path.parent_path());
}

// The command line is UTF-8; the file is made under that name, not under its bytes read in another code page
// (where "\xC3\x9C" would become two letters, or the name be refused).
TEST(LogFile, ANameOutsideAsciiIsTheNameOfTheFile) {
    const std::string name =
        "\xC3\x9C"
        "bung-\xE6\x97\xA5\xE6\x9C\xAC.log";
    const std::filesystem::path dir = temp_path("x").parent_path() / "non_ascii";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path target = dir / std::filesystem::path(std::u8string(name.begin(), name.end()));
    const std::u8string utf8 = target.u8string();
    HarnessRun result =
        run(basic, {"--logfile", std::string(utf8.begin(), utf8.end()), "--test-threads", "1", "alpha_passes"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(target), "ok alpha_passes\n");
    std::vector<std::filesystem::path> made;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) made.push_back(entry.path().filename());
    EXPECT_EQ(made, std::vector<std::filesystem::path>{target.filename()});
    std::filesystem::remove_all(temp_path("x").parent_path());
}

TEST(LogFile, AFileThatCannotBeOpenedStopsTheRunBeforeAnyCheck) {
    auto path = temp_path("missing") / "dir" / "run.log";
    HarnessRun result = run(basic, {"--logfile", path.string()});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "warning: `--logfile` is deprecated"
              "error: io error when listing tests: " +
                  path.string() + ": No such file or directory\n");
    std::filesystem::remove_all(temp_path("x").parent_path());
}

TEST(Shuffle, TheGeneratorIsFixed) {
    // SplitMix64's published first outputs for seed 0: the order of a seed must not change between builds.
    suite::ShuffleRng rng(0);
    EXPECT_EQ(rng.next(), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(rng.next(), 0x6E789E6AA1B965F4ULL);
    suite::ShuffleRng bounded(1);
    for (int i = 0; i < 1000; ++i) EXPECT_LT(bounded.below(7), 7u);
}

std::vector<std::string> order_of(const std::string& out) {
    std::vector<std::string> names;
    std::regex line(R"(test (\w+) \.\.\. ok)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
}

// A suite of its own for the order of a seed, so that a check added to the registry moves no name here: 22
// passing checks, check_00 to check_21, in name order.
constexpr std::array shuffled_names = {"check_00", "check_01", "check_02", "check_03", "check_04", "check_05",
                                       "check_06", "check_07", "check_08", "check_09", "check_10", "check_11",
                                       "check_12", "check_13", "check_14", "check_15", "check_16", "check_17",
                                       "check_18", "check_19", "check_20", "check_21"};
suite::CheckRegistry shuffled_suite() {
    static const std::vector<suite::Check> rows = [] {
        std::vector<suite::Check> made;
        for (const char* name : shuffled_names)
            made.push_back(integration_check(name, static_cast<unsigned>(made.size() + 1), passes));
        return made;
    }();
    return rows;
}

TEST(Shuffle, ASeedGivesARepeatableOrderAndIsPrinted) {
    RunSetup setup;
    setup.env = unlocked;
    HarnessRun first = run(shuffled_suite(), {"-Zunstable-options", "--shuffle-seed", "42"}, setup);
    EXPECT_TRUE(first.out.starts_with("\nrunning 22 tests\nshuffle seed: 42\n")) << first.out;
    auto order = order_of(first.out);
    // The order of seed 42, worked out independently of this code (SplitMix64 drawing Fisher-Yates swaps from
    // the last place down), pins the order across platforms and builds.
    EXPECT_EQ(order, (std::vector<std::string>{"check_07", "check_02", "check_00", "check_03", "check_21", "check_12",
                                               "check_05", "check_10", "check_01", "check_14", "check_04", "check_11",
                                               "check_06", "check_15", "check_08", "check_20", "check_17", "check_16",
                                               "check_13", "check_18", "check_19", "check_09"}));

    EXPECT_EQ(order_of(run(shuffled_suite(), {"-Zunstable-options", "--shuffle-seed", "42"}, setup).out), order);
    EXPECT_NE(order_of(run(shuffled_suite(), {"-Zunstable-options", "--shuffle-seed", "43"}, setup).out), order);

    // Shuffling without a seed picks one and prints it; replaying that seed gives the same order.
    setup.env["NATIVE_MIVO_SHUFFLE"] = "1";
    setup.fresh_seed = 42;
    HarnessRun picked = run(shuffled_suite(), {"-Zunstable-options"}, setup);
    EXPECT_TRUE(picked.out.starts_with("\nrunning 22 tests\nshuffle seed: 42\n")) << picked.out;
    EXPECT_EQ(order_of(picked.out), order);
    HarnessRun terse = run(shuffled_suite(), {"-Zunstable-options", "-q"}, setup);
    EXPECT_TRUE(terse.out.starts_with("\nrunning 22 tests\nshuffle seed: 42\n")) << terse.out;
}

TEST(Shuffle, ListingKeepsNameOrder) {
    RunSetup setup;
    setup.env = unlocked;
    HarnessRun result = run(shuffled_suite(), {"-Zunstable-options", "--shuffle-seed", "42", "--list", "-q"}, setup);
    std::string in_name_order;
    for (const char* name : shuffled_names) in_name_order += std::string(name) + ": test\n";
    EXPECT_EQ(result.out, in_name_order);
}

// A report or listing that cannot be written ends with the io error line and 101, at any point.
std::atomic<bool> release_slow{false};
void slow_until_released() {
    for (int i = 0; i < 1000 && !release_slow; ++i) platform::sleep_ms(5);
}
constexpr std::array slow_and_fast = {integration_check("a_slow", 1, slow_until_released),
                                      integration_check("b_fast", 2, passes)};

#ifndef _WIN32  // the default attributes of new threads are a POSIX (glibc) setting
// While it lives, no thread can be created in this process: the default stack asked of every new thread is
// more than the address space holds.
class NoNewThreads {
public:
    NoNewThreads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

private:
    pthread_attr_t saved_;
};

// A worker that cannot be created ends the run with the line that names it, after the report's open line is
// ended, whatever the number of workers.
TEST(Threads, AWorkerThatCannotStartEndsTheRunWithItsOwnLine) {
    for (const char* threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        HarnessRun result;
        {
            NoNewThreads none;
            result = run(basic, {"--test-threads", threads});
        }
        EXPECT_EQ(result.status, 101);
        EXPECT_EQ(result.err, "failed to spawn thread to run test: " +
                                  std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\n");
        ASSERT_FALSE(result.out.empty());
        EXPECT_EQ(result.out.back(), '\n') << result.out;
    }
}
#endif

TEST(OutputErrors, EndWithTheIoErrorLine) {
    struct Row {
        std::vector<std::string> args;
        std::size_t fails_after;
    };
    const Row rows[] = {
        {{"--list"}, 0},
        {{"--list"}, 5},
        {{"--list", "-q"}, 3},
        {{"--help"}, 0},
        {{}, 0},
        {{}, 3},
        {{"-q"}, 1},
        {{"--test-threads", "1"}, 4},
        {{"-Zunstable-options", "--format", "json"}, 2},
        {{"-Zunstable-options", "--format", "junit"}, 0},
        {{"-Zunstable-options", "--format", "json", "--list"}, 1},
    };
    for (const Row& row : rows) {
        RunSetup setup;
        setup.env = unlocked;
        setup.out_fails_after = row.fails_after;
        HarnessRun result = run(basic, row.args, setup);
        EXPECT_EQ(result.status, 101) << testing::PrintToString(row.args) << " after " << row.fails_after;
        EXPECT_EQ(result.err, "error: io error when listing tests: Broken pipe\n")
            << testing::PrintToString(row.args) << " after " << row.fails_after;
    }
}

TEST(OutputErrors, ChecksStillRunningAreLeftSafely) {
    release_slow = false;
    RunSetup setup;
    setup.out_fails_after = 1;  // the header is written; b_fast's line fails while a_slow still runs
    HarnessRun result = run(slow_and_fast, {"--test-threads", "2"}, setup);
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(result.err, "error: io error when listing tests: Broken pipe\n");
    release_slow = true;  // the abandoned worker ends on its own and posts into state it still owns
}

}  // namespace
}  // namespace harness_test
