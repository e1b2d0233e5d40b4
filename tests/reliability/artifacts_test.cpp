// The artifacts directory (NATIVE_MIVO_ARTIFACTS) of whole runs of the suite built against the fake tool: what a
// failed check leaves (transcript, homes, a reproducer that reproduces), the run's junit and jsonl files, also
// when the run is interrupted, and nothing for passing checks or without the variable.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "platform/process.h"
#include "suite/harness/artifacts.h"
#include "tests/support/row_name.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace reliability;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Ran {
    std::optional<platform::ExitStatus> status;
    std::string out;
    std::string err;
};

// Runs `program` with `args` and `env` on top of this process's environment; `while_running` gets its pid.
Ran run_process(const std::string& program, const std::vector<std::string>& args,
                const std::vector<platform::EnvChange>& env, const std::function<void(pid_t)>& while_running = {}) {
    platform::SpawnRequest request;
    request.program = program;
    request.arguments = args;
    request.environment = env;
    request.stdin_mode = platform::Stdio::null;
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec);
    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    const auto give_up = Clock::now() + std::chrono::seconds(150);
    platform::Drained drained;
    std::thread drainer([&] {
        std::error_code ignored;
        drained = platform::drain_both(out, err, give_up, ignored);
    });
    if (while_running) while_running(static_cast<pid_t>(child->id()));
    drainer.join();
    Ran ran;
    ran.status = child->wait(give_up, ec);
    if (!ran.status) platform::end_tree_and_reap(*child);
    ran.out = std::move(drained.out);
    ran.err = std::move(drained.err);
    return ran;
}

std::vector<platform::EnvChange> suite_env(const std::string& mode, const fs::path& temp, const std::string& bound,
                                           const std::optional<fs::path>& artifacts) {
    std::vector<platform::EnvChange> env = {{"FAKE_MIVO_MODE", mode},
                                            {"TMPDIR", temp.string()},
                                            {"NATIVE_MIVO_TIMEOUT", bound},
                                            {owner_variable, owner_mark() + "." + temp.filename().string()},
                                            {"NATIVE_MIVO_ARTIFACTS", std::nullopt}};
    if (artifacts) env.back().value = artifacts->string();
    return env;
}

std::string describe(const Ran& ran) {
    return "exit: " + (ran.status ? platform::describe(*ran.status) : std::string("did not end")) +
           "\n--- stdout ---\n" + ran.out.substr(0, 20000) + "\n--- stderr ---\n" + ran.err.substr(0, 20000);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `dir`, relative, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path().lexically_relative(dir).generic_string());
    std::sort(files.begin(), files.end());
    return files;
}

// Whether xmllint finds `document` valid against the junit schema; the reason when it does not.
std::string junit_problems(const fs::path& document) {
    Ran lint = run_process("/usr/bin/xmllint", {"--noout", "--schema", JUNIT_SCHEMA_PATH, document.string()}, {});
    if (lint.status && lint.status->success()) return "";
    return describe(lint);
}

// One stream of the last run in a transcript, as the transcript shows it.
std::optional<std::string> last_run_stream(const std::string& transcript, const std::string& name) {
    std::size_t run = transcript.rfind("\n== run ");
    if (run == std::string::npos) return std::nullopt;
    std::size_t empty = transcript.find("\n" + name + ": empty\n", run);
    std::size_t head = transcript.find("\n" + name + " (", run);
    if (empty != std::string::npos && (head == std::string::npos || empty < head)) return std::string();
    if (head == std::string::npos) return std::nullopt;
    std::size_t start = transcript.find(":\n", head) + 2;
    std::size_t end = transcript.find("(end of " + name + ")\n", start);
    if (end == std::string::npos) return std::nullopt;
    return transcript.substr(start, end - start);
}

struct FailingCheck {
    const char* name;
    const char* mode;
    const char* check;
    const char* command_line;           // the failing run as the transcript names it, tool path left out
    const char* ended;                  // how the transcript says it ended
    const char* junit_element;          // "<failure type=\"assert\"" or "<error type=\"...\""
    const char* stdin_line;             // the transcript's stdin line of the failing run
    bool reproducible;                  // whether repro.sh ends (a hanging tool's does not)
    const char* bound = bound_seconds;  // NATIVE_MIVO_TIMEOUT of the run
};

void PrintTo(const FailingCheck& row, std::ostream* os) { *os << row.name; }

class FailedCheck : public testing::TestWithParam<FailingCheck> {};

TEST_P(FailedCheck, LeavesTranscriptHomesAndAReproducerThatReproduces) {
    const FailingCheck& row = GetParam();
    const fs::path temp = fresh_dir("artifacts");
    const fs::path artifacts = temp / "artifacts dir 'quoted' $HOME";
    Ran run = run_process(SUITE_ON_FAKE_PATH, {row.check, "--exact"}, suite_env(row.mode, temp, row.bound, artifacts));
    ASSERT_TRUE(run.status.has_value()) << describe(run);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    const fs::path own = artifacts / row.check;

    std::string transcript = read_all(own / "transcript.txt");
    std::string tool = FAKE_TOOL_PATH;
    EXPECT_NE(transcript.find(std::string("command line: '") + tool + "' " + row.command_line + "\n"),
              std::string::npos)
        << transcript;
    EXPECT_NE(transcript.find(std::string("\n") + row.ended + "\n"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find(row.stdin_line), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("set: HOME='"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("\n== failure ==\n"), std::string::npos) << transcript;

    // The home at the failure and the one the failing run found both hold the assistant's settings.
    EXPECT_TRUE(fs::is_regular_file(own / "home" / ".claude" / "settings.json"));
    EXPECT_TRUE(fs::is_regular_file(own / "home_before_run" / ".claude" / "settings.json"));

    const fs::path junit = artifacts / "junit.xml";
    EXPECT_EQ(junit_problems(junit), "");
    std::string document = read_all(junit);
    EXPECT_NE(document.find(row.junit_element), std::string::npos) << document;
    EXPECT_NE(document.find("<system-out>check " + std::string(row.check)), std::string::npos) << document;
    EXPECT_NE(document.find("<property name=\"tool_path\" value=\"" + tool + "\"/>"), std::string::npos);
    EXPECT_TRUE(
        std::regex_search(document, std::regex(R"(timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}" hostname="[^"]+")")))
        << document;
    std::string jsonl = read_all(artifacts / "report.jsonl");
    EXPECT_NE(jsonl.find("\"event\": \"failed\""), std::string::npos) << jsonl;
    EXPECT_EQ(homes_in(temp).size(), 0u);

    if (!row.reproducible) return;
    // Run as is, from elsewhere, against the same tool in the same mode: the failing run again.
    Ran repro = run_process("/bin/sh", {"-c", "cd / && exec \"$0\"", (own / "repro.sh").string()},
                            {{"FAKE_MIVO_MODE", row.mode}, {"TMPDIR", temp.string()}});
    ASSERT_TRUE(repro.status.has_value()) << describe(repro);
    std::string last = transcript.substr(transcript.rfind("\n== run "));
    std::smatch code;
    ASSERT_TRUE(std::regex_search(last, code, std::regex("\nended: exit status: ([0-9]+)\n"))) << transcript;
    EXPECT_EQ(repro.status->code, std::optional<std::int32_t>(std::stoi(code[1]))) << describe(repro);
    EXPECT_EQ(std::optional<std::string>(repro.out), last_run_stream(transcript, "stdout")) << describe(repro);
    EXPECT_EQ(std::optional<std::string>(repro.err), last_run_stream(transcript, "stderr")) << describe(repro);
    for (const std::string& file : files_below(temp))
        EXPECT_EQ(file.find("native_mivo_repro"), std::string::npos) << "the reproducer's home is left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedCheck,
    testing::Values(
        FailingCheck{"ExitCode", "setup-exit-1", "native_setup", "'setup' 'testid'", "ended: exit status: 1",
                     "<failure type=\"assert\" message=\"assertion `left == right` failed: setup should exit 0",
                     "stdin: none (closed at once)", true},
        // The failing run is the second; it needs the perch the first one made, and its input.
        FailingCheck{"SecondRunWithInput", "deliver-fails", "native_deliver", "'deliver' 'recvr' 'senderid'",
                     "ended: exit status: 1",
                     "<failure type=\"assert\" message=\"assertion `left == right` failed: deliver should exit 0",
                     "stdin (12 bytes): \"hello world\\n\"", true},
        FailingCheck{"StdoutExpectation", "list-newline-on-stdout", "native_list_empty", "'list'",
                     "ended: exit status: 0", "<failure type=\"assert\"", "stdin: none (closed at once)", true},
        FailingCheck{"TimedOut", "hang", "native_setup", "'setup' 'testid'", "ended by the suite: timed out after 3 s",
                     "<error type=\"timed out\"", "stdin: none (closed at once)", false},
        FailingCheck{"StreamPastTheBound", "flood-stderr", "native_setup", "'setup' 'testid'",
                     "ended by the suite: standard error exceeded 64 MiB", "<error type=\"stream bound\"",
                     "stdin: none (closed at once)", false, "120"}),
    test_support::RowName());

// The time in the summary line is the only part of the console report that may differ between two runs.
std::string without_time(std::string report) {
    return std::regex_replace(report, std::regex("finished in [0-9.]+s"), "finished in Xs");
}

TEST(Artifacts, PassingChecksLeaveNothingAndTheConsoleIsUnchanged) {
    const fs::path temp = fresh_dir("artifacts-pass");
    const fs::path artifacts = temp / "artifacts";
    const std::vector<std::string> args = {"native_setup", "native_list_empty", "--test-threads", "1"};
    Ran with = run_process(SUITE_ON_FAKE_PATH, args, suite_env("good", temp, bound_seconds, artifacts));
    Ran without = run_process(SUITE_ON_FAKE_PATH, args, suite_env("good", temp, bound_seconds, std::nullopt));
    ASSERT_TRUE(with.status && without.status);
    EXPECT_EQ(with.status->code, std::optional<std::int32_t>(0)) << describe(with);
    EXPECT_EQ(without_time(with.out), without_time(without.out));
    EXPECT_EQ(with.err, without.err);
    EXPECT_EQ(files_below(artifacts), (std::vector<std::string>{"junit.xml", "report.jsonl"}));
    EXPECT_EQ(junit_problems(artifacts / "junit.xml"), "");
    // Without the variable nothing at all is made in the run's temporary directory.
    EXPECT_EQ(files_below(temp),
              (std::vector<std::string>{"artifacts", "artifacts/junit.xml", "artifacts/report.jsonl"}));
}

TEST(Artifacts, FailingRunWithoutTheVariableWritesNothing) {
    const fs::path temp = fresh_dir("artifacts-none");
    Ran run = run_process(SUITE_ON_FAKE_PATH, {"native_setup", "--exact"},
                          suite_env("setup-exit-1", temp, bound_seconds, std::nullopt));
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    EXPECT_EQ(files_below(temp), std::vector<std::string>{});
}

TEST(Artifacts, AnUnusableDirectoryIsRefusedBeforeAnyCheck) {
    const fs::path temp = fresh_dir("artifacts-refused");
    { std::ofstream(temp / "a file") << "x"; }
    std::vector<fs::path> refused = {temp / "a file", temp / "a file" / "below"};
    if (::geteuid() != 0) {
        fs::create_directory(temp / "read-only");
        fs::permissions(temp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
        refused.push_back(temp / "read-only");
        refused.push_back(temp / "read-only" / "below");
    }
    for (const fs::path& dir : refused) {
        Ran run =
            run_process(SUITE_ON_FAKE_PATH, {"native_setup", "--exact"}, suite_env("good", temp, bound_seconds, dir));
        ASSERT_TRUE(run.status);
        EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << dir << describe(run);
        EXPECT_EQ(run.err.rfind("error: NATIVE_MIVO_ARTIFACTS is `" + dir.string() + "`", 0), 0u) << describe(run);
        EXPECT_EQ(run.out.find("running"), std::string::npos) << describe(run);
    }
    if (::geteuid() != 0) fs::permissions(temp / "read-only", fs::perms::owner_all);
}

// Interrupted while every check's tool hangs: both files are whole, the junit one valid, with the stopped
// checks as errors of type "interrupted".
TEST(Artifacts, InterruptedRunStillLeavesCompleteReports) {
    const fs::path temp = fresh_dir("artifacts-interrupted");
    const fs::path artifacts = temp / "artifacts";
    Ran run = run_process(SUITE_ON_FAKE_PATH, {"--test-threads", "4"}, suite_env("hang", temp, "0", artifacts),
                          [&](pid_t suite) {
                              const auto give_up = Clock::now() + std::chrono::seconds(60);
                              while (Clock::now() < give_up && homes_in(temp).size() < 4)
                                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                              ::kill(suite, SIGINT);
                          });
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    const fs::path junit = artifacts / "junit.xml";
    EXPECT_EQ(junit_problems(junit), "");
    std::string document = read_all(junit);
    EXPECT_TRUE(document.ends_with("</testsuites>\n")) << document;
    EXPECT_NE(document.find("errors=\"4\""), std::string::npos) << document;
    EXPECT_NE(document.find("<error type=\"interrupted\""), std::string::npos) << document;
    std::string jsonl = read_all(artifacts / "report.jsonl");
    EXPECT_NE(jsonl.find("{ \"type\": \"suite\", \"event\": \"interrupted\", \"failed\": 4, \"running\": 4 }\n"),
              std::string::npos)
        << jsonl;
    EXPECT_EQ(files_below(artifacts), (std::vector<std::string>{"junit.xml", "report.jsonl"}));
}

// The reproducer passes every argument and variable through unchanged, however it is spelled.
TEST(Reproducer, QuotesEverythingItGetsFromOutside) {
    const fs::path temp = fresh_dir("repro-quoting");
    const fs::path home = temp / "home with 'quote' and $(x)";
    tooling::RunRecord run;
    run.program = "/bin/sh";
    const std::vector<std::string> nasty = {"$(touch pwned)", "`touch pwned`", "it's", "a\nb",
                                            "\"$HOME\"",      "; touch pwned", "*"};
    run.arguments = {"-c", "printf '%s|' \"$@\"; printf '%s|%s|' \"$ULM_HOME\" \"$VALUE\"", "sh"};
    run.arguments.insert(run.arguments.end(), nasty.begin(), nasty.end());
    run.home = home;
    run.environment = {
        {"ULM_HOME", home.string() + "/.ulm 'x'"}, {"VALUE", "$(touch pwned)'\""}, {"SHELL_REMOVED", std::nullopt}};
    fs::create_directories(temp / "case" / "home_before_run");
    {
        std::ofstream script(temp / "case" / "repro.sh", std::ios::binary);
        script << suite::repro_sh(run, "bad\nname $(touch pwned)");
    }
    Ran ran = run_process("/bin/sh", {(temp / "case" / "repro.sh").string()}, {{"TMPDIR", temp.string()}});
    ASSERT_TRUE(ran.status) << describe(ran);
    EXPECT_EQ(ran.status->code, std::optional<std::int32_t>(0)) << describe(ran);
    std::string expected;
    for (const std::string& word : nasty) expected += word + "|";
    ASSERT_TRUE(ran.out.starts_with(expected)) << ran.out;
    EXPECT_TRUE(
        std::regex_match(ran.out.substr(expected.size()),
                         std::regex(".*/native_mivo_repro\\.[A-Za-z0-9]+/\\.ulm 'x'\\|\\$\\(touch pwned\\)'\"\\|")))
        << ran.out;
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(temp / "case" / "pwned"));
    EXPECT_FALSE(fs::exists("/pwned"));
}

}  // namespace
