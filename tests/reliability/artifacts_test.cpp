// The artifacts directory (NATIVE_MIVO_ARTIFACTS) of whole runs of the suite built against the fake tool: what a
// failed check leaves (transcript, homes, a reproducer that reproduces), the run's junit and jsonl files, also
// when the run is interrupted, and nothing for passing checks or without the variable.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "platform/process.h"
#include "suite/harness/artifacts.h"
#include "tests/reliability/registry_counts.h"
#include "tests/support/row_name.h"
#include "tooling/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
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

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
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

// The section of the run the failed expectation judged: the one the failure names, else the last.
std::string judged_run_section(const std::string& transcript) {
    std::smatch judged;
    std::size_t at = transcript.rfind("\n== run ");
    if (std::regex_search(transcript, judged, std::regex("and judged run ([0-9]+):\n")))
        at = transcript.find("\n== run " + judged[1].str() + " of ");
    if (at == std::string::npos) return "";
    std::size_t end = transcript.find("\n== ", at + 1);
    return transcript.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// One stream of the judged run in a transcript, as the transcript shows it.
std::optional<std::string> last_run_stream(const std::string& whole, const std::string& name) {
    std::string transcript = judged_run_section(whole);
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
    const char* also = "";              // another line the transcript holds
};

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
    EXPECT_THAT(transcript, HasSubstr(std::string("command line: '") + tool + "' " + row.command_line + "\n"))
        << transcript;
    EXPECT_THAT(transcript, HasSubstr(std::string("\n") + row.ended + "\n")) << transcript;
    EXPECT_THAT(transcript, HasSubstr(row.stdin_line)) << transcript;
    EXPECT_THAT(transcript, HasSubstr("set: HOME='")) << transcript;
    EXPECT_THAT(transcript, HasSubstr("\n== failure ==\n")) << transcript;
    EXPECT_THAT(transcript, HasSubstr("\nstarted: ")) << transcript;
    EXPECT_THAT(transcript, HasSubstr(row.also)) << transcript;
    // Each stream the transcript says is kept as written is there, as long as its heading says.
    const std::string whole_mark = "(as written, every byte: ";
    for (std::size_t at = transcript.find(whole_mark); at != std::string::npos;
         at = transcript.find(whole_mark, at + 1)) {
        std::size_t name_start = at + whole_mark.size();
        std::string file = transcript.substr(name_start, transcript.find(')', name_start) - name_start);
        std::size_t heading = transcript.rfind(file.ends_with("stdout") ? "\nstdout (" : "\nstderr (", at);
        ASSERT_NE(heading, std::string::npos) << transcript;
        EXPECT_EQ(std::to_string(read_all(own / file).size()),
                  transcript.substr(heading + 9, transcript.find(' ', heading + 9) - heading - 9))
            << file;
    }

    // The home at the failure and the one the failing run found both hold the assistant's settings.
    EXPECT_TRUE(fs::is_regular_file(own / "home" / ".claude" / "settings.json"));
    EXPECT_TRUE(fs::is_regular_file(own / "home_before_run" / ".claude" / "settings.json"));

    const fs::path junit = artifacts / "junit.xml";
    EXPECT_EQ(junit_problems(junit), "");
    std::string document = read_all(junit);
    EXPECT_THAT(document, HasSubstr(row.junit_element)) << document;
    EXPECT_THAT(document, HasSubstr("<system-out>check " + std::string(row.check))) << document;
    EXPECT_THAT(document, HasSubstr("<property name=\"tool_path\" value=\"" + tool + "\"/>"));
    EXPECT_TRUE(
        std::regex_search(document, std::regex(R"(timestamp="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}" hostname="[^"]+")")))
        << document;
    std::string jsonl = read_all(artifacts / "report.jsonl");
    EXPECT_THAT(jsonl, HasSubstr("\"event\": \"failed\"")) << jsonl;
    EXPECT_EQ(homes_in(temp).size(), 0u);

    if (!row.reproducible) return;
    // Run as is, from elsewhere, against the same tool in the same mode: the failing run again.
    Ran repro = run_process("/bin/sh", {"-c", "cd / && exec \"$0\"", (own / "repro.sh").string()},
                            {{"FAKE_MIVO_MODE", row.mode}, {"TMPDIR", temp.string()}});
    ASSERT_TRUE(repro.status.has_value()) << describe(repro);
    std::string last = judged_run_section(transcript);
    std::smatch code;
    ASSERT_TRUE(std::regex_search(last, code, std::regex("\nended: exit status: ([0-9]+)\n"))) << transcript;
    EXPECT_EQ(repro.status->code, std::optional<std::int32_t>(std::stoi(code[1]))) << describe(repro);
    // The bytes as written where the folder has them, else the text the transcript shows.
    auto shown = [&](const std::string& name) {
        std::smatch file;
        if (std::regex_search(last, file, std::regex("\\(as written, every byte: (run-[0-9]+\\." + name + ")\\)")))
            return std::optional<std::string>(read_all(own / file[1].str()));
        return last_run_stream(transcript, name);
    };
    EXPECT_EQ(std::optional<std::string>(repro.out), shown("stdout")) << describe(repro);
    EXPECT_EQ(std::optional<std::string>(repro.err), shown("stderr")) << describe(repro);
    for (const std::string& file : files_below(temp))
        EXPECT_THAT(file, Not(HasSubstr("native_mivo_repro"))) << "the reproducer's home is left behind";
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
        // Read to its end and kept by its head and tail; the transcript says how much the tool wrote.
        FailingCheck{"StreamPastTheBound", "flood-stderr", "native_setup", "'setup' 'testid'", "ended: exit status: 0",
                     "<failure type=\"assert\"", "stdin: none (closed at once)", false, "120",
                     "(the tool wrote 83886080 bytes; the suite kept the first 33554432 and the last 33554432: the "
                     "16777216 between them are left out)\n"},
        // The poll is judged, not the delivery made after it: the reproducer replays both, the poll in the
        // background, and ends as the poll did.
        FailingCheck{"JudgedPoll", "poll-ends-early", "native_poll_and_deliver", "'poll' 'p2ptest' '--setup' '--once'",
                     "ended: exit status: 0", "<failure type=\"assert\"", "stdin: the suite's own standard input", true,
                     bound_seconds, "the expectation that failed came after run 2 and judged run 1:\n"},
        FailingCheck{"GrandchildKeptTheOutput", "orphan-in-group", "native_setup", "'setup' 'testid'",
                     "ended by the suite: timed out after 3 s", "<error type=\"timed out\"",
                     "stdin: none (closed at once)", false, bound_seconds,
                     "the tool itself had ended: exit status: 0; something it started kept its output open\n"},
        FailingCheck{"InvalidBytesKeptAsWritten", "invalid-utf8-everywhere", "native_list_empty", "'list'",
                     "ended: exit status: 0", "<failure type=\"assert\"", "stdin: none (closed at once)", true,
                     bound_seconds, "(as written, every byte: run-1.stdout)\n"}),
    test_support::RowName());

// The time in the summary line is the only part of the console report that may differ between two runs.
std::string without_time(std::string report) {
    return std::regex_replace(report, std::regex("finished in [0-9.]+s"), "finished in Xs");
}

std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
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

// A daemon left by every run keeps swapping files of the home for FIFOs and for links (to a private file
// outside, to /dev/zero) while each run's home is recorded: the run ends with the same report as without the
// variable, and nothing outside the home is read.
TEST(Artifacts, ASwappingDaemonChangesNeitherTheVerdictsNorTheReport) {
    const fs::path temp = fresh_dir("artifacts-swapping");
    const fs::path outside = temp / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "the secret of another user";
    fs::permissions(outside / "secret", fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::string> args = {"native_deliver", "native_reply", "--test-threads", "2"};
    auto env = [&](const std::optional<fs::path>& artifacts) {
        std::vector<platform::EnvChange> vars = suite_env("swapping-daemon", temp, "60", artifacts);
        vars.push_back({"FAKE_MIVO_ELSEWHERE", outside.string()});
        return vars;
    };
    Ran without = run_process(SUITE_ON_FAKE_PATH, args, env(std::nullopt));
    Ran with = run_process(SUITE_ON_FAKE_PATH, args, env(temp / "artifacts"));
    ASSERT_TRUE(with.status && without.status) << describe(with);
    EXPECT_EQ(without.status->code, std::optional<std::int32_t>(0)) << describe(without);
    EXPECT_EQ(with.status->code, std::optional<std::int32_t>(0)) << describe(with);
    // Two checks at a time finish in either order: the same lines, whatever their order.
    EXPECT_EQ(sorted_lines(without_time(with.out)), sorted_lines(without_time(without.out)));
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
        EXPECT_THAT(run.out, Not(HasSubstr("running"))) << describe(run);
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
    // Every selected check is there: the four stopped, and those never started as skipped.
    EXPECT_THAT(document, HasSubstr(tooling::fill("tests=\"{}\" failures=\"0\" errors=\"4\" skipped=\"{}\"",
                                                  count_of_checks(), count_of_checks() - 4)))
        << document;
    EXPECT_EQ(occurrences(document, "<testcase "), count_of_checks()) << document;
    EXPECT_EQ(
        occurrences(document, "<error type=\"interrupted\" message=\"the run was interrupted while this check ran\""),
        4u)
        << document;
    EXPECT_EQ(occurrences(document, "<skipped message=\"the run was interrupted before this check started\"/>"),
              count_of_checks() - 4)
        << document;
    std::string jsonl = read_all(artifacts / "report.jsonl");
    EXPECT_EQ(occurrences(jsonl, "\"event\": \"not started\" }\n"), count_of_checks() - 4) << jsonl;
    EXPECT_TRUE(jsonl.ends_with("{ \"type\": \"suite\", \"event\": \"interrupted\", \"failed\": 4, \"running\": 4 }\n"))
        << jsonl;
    EXPECT_EQ(files_below(artifacts), (std::vector<std::string>{"junit.xml", "report.jsonl"}));
}

// Interrupted while a failed check's folder is being laid out: the run ends without the staging folder standing
// as the check's folder. The interrupted run removes it when its writer gives up within the run's patience (2 s);
// a slower writer (a 64 MiB transcript under a sanitizer) leaves it, and the next run removes it.
TEST(Artifacts, InterruptedWhileAFolderIsLaidOutLeavesNoStagingFolder) {
    const fs::path temp = fresh_dir("artifacts-staging");
    const fs::path artifacts = temp / "artifacts";
    bool staging_seen = false;
    Ran run = run_process(SUITE_ON_FAKE_PATH, {"native_list_empty", "--exact"},
                          suite_env("flood", temp, "120", artifacts), [&](pid_t suite) {
                              const auto give_up = Clock::now() + std::chrono::seconds(100);
                              while (Clock::now() < give_up && !staging_seen) {
                                  for (const std::string& file : files_below(artifacts))
                                      staging_seen = staging_seen || file.starts_with("native_list_empty.tmp-");
                                  if (!staging_seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              }
                              ::kill(suite, SIGINT);
                          });
    ASSERT_TRUE(staging_seen) << describe(run);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("error: interrupted; 1 running check stopped: native_list_empty;")) << describe(run);
    std::vector<std::string> left = files_below(artifacts);
    std::erase_if(left, [](const std::string& file) { return file.starts_with("native_list_empty.tmp-"); });
    EXPECT_EQ(left, (std::vector<std::string>{"junit.xml", "report.jsonl"}));
    EXPECT_EQ(homes_in(temp).size(), 0u);

    Ran next = run_process(SUITE_ON_FAKE_PATH, {"native_setup", "--exact"}, suite_env("good", temp, "120", artifacts));
    ASSERT_TRUE(next.status);
    EXPECT_EQ(next.status->code, std::optional<std::int32_t>(0)) << describe(next);
    EXPECT_EQ(files_below(artifacts), (std::vector<std::string>{"junit.xml", "report.jsonl"}));
}

// What the artifacts directory cannot take never costs the console report: the report is whole, then one line
// per file that could not be written, with the OS's own reason, and the run fails even if every check passed.
// The faults are ones root meets too: a directory replaced by a file, and a file-size limit (`ulimit -f`,
// which no permission bypasses; without SIGXFSZ ignored it would end the suite).
struct LostSideOutput {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    const char* file_size_limit;      // `ulimit -f` of the run, in sh's blocks (dash: 512 bytes), or none
    bool dir_becomes_file;            // once a check runs, the directory is moved away and a file put there
    std::string summary;              // the console's summary line
    std::vector<std::string> errors;  // standard error's lines, as patterns; DIR stands for the directory
    const char* bound = bound_seconds;
};

class LostSideOutputs : public testing::TestWithParam<LostSideOutput> {};

std::string regex_quoted(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST_P(LostSideOutputs, ComeAfterTheWholeReportWithTheirReason) {
    const LostSideOutput& row = GetParam();
    const fs::path temp = fresh_dir("artifacts-lost");
    const fs::path artifacts = temp / "artifacts";
    std::vector<std::string> args = row.args;
    std::string program = SUITE_ON_FAKE_PATH;
    if (row.file_size_limit) {
        args.insert(args.begin(), {"-c", tooling::fill("ulimit -f {} && exec \"$0\" \"$@\"", row.file_size_limit),
                                   SUITE_ON_FAKE_PATH});
        program = "/bin/sh";
    }
    Ran run = run_process(program, args, suite_env(row.mode, temp, row.bound, artifacts), [&](pid_t) {
        if (!row.dir_becomes_file) return;
        const auto give_up = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < give_up && homes_in(temp).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fs::rename(artifacts, temp / "moved away");
        std::ofstream(artifacts) << "a file where the directory was";
    });
    ASSERT_TRUE(run.status);
    EXPECT_EQ(run.status->code, std::optional<std::int32_t>(101)) << describe(run);
    EXPECT_THAT(run.out, HasSubstr(std::string("\n") + row.summary)) << describe(run);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < run.err.size();) {
        std::size_t end = run.err.find('\n', at);
        lines.push_back(run.err.substr(at, end - at));
        at = end == std::string::npos ? run.err.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), row.errors.size()) << describe(run);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string pattern = std::regex_replace(row.errors[i], std::regex("DIR"), regex_quoted(artifacts.string()));
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(pattern))) << lines[i] << "\n" << pattern;
    }
    // Neither a part of a file nor an earlier one stands for what could not be written.
    if (!row.dir_becomes_file) {
        for (const std::string& file : files_below(artifacts)) {
            EXPECT_THAT(file, Not(HasSubstr(".tmp-"))) << file;
            EXPECT_THAT(run.err, Not(HasSubstr(file + ":"))) << file << " is there\n" << describe(run);
        }
        if (fs::exists(artifacts / "junit.xml")) {
            EXPECT_EQ(junit_problems(artifacts / "junit.xml"), "");
        }
    }
    EXPECT_EQ(homes_in(temp).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostSideOutputs,
    testing::Values(LostSideOutput{"ReportsWhereTheDirectoryWasReplacedByAFile",
                                   "slow",
                                   {"native_setup", "--exact"},
                                   nullptr,
                                   true,
                                   "test result: ok. 1 passed; 0 failed",
                                   {"error: cannot write the report DIR/report\\.jsonl: Not a directory",
                                    "error: cannot write the report DIR/junit\\.xml: Not a directory"},
                                   "60"},
                    LostSideOutput{"ReportsPastTheFileSizeLimit",
                                   "good",
                                   args_for_all_but_polls(),
                                   "4",
                                   false,
                                   tooling::fill("test result: ok. {} passed; 0 failed", count_of_checks_but_polls()),
                                   {"error: cannot write the report DIR/report\\.jsonl: File too large",
                                    "error: cannot write the report DIR/junit\\.xml: File too large"},
                                   "60"},
                    // The flooded check's streams are kept as written, 24 MiB each, past the limit; the transcript
                    // shows 1 MiB of each, the junit report 64 KiB.
                    LostSideOutput{"FloodedStreamPastTheFileSizeLimit",
                                   "flood",
                                   {"native_setup", "native_list_empty", "--exact"},
                                   "20000",
                                   false,
                                   "test result: FAILED. 1 passed; 1 failed",
                                   {"error: cannot write the artifacts of the check native_list_empty: "
                                    "DIR/native_list_empty\\.tmp-[0-9]+/run-1\\.stdout: File too large"},
                                   "120"}),
    test_support::RowName());

// A run that gives up on an output error (a reader that stops, a closed standard output, a log file on a full
// disk) still writes both reports, with every selected check: those finished with their verdicts, those
// running as stopped, the rest as skipped.
struct OutputErrorEnd {
    const char* name;
    const char* mode;
    const char* bound;
    const char* script;  // sh, with SUITE for the suite and its arguments; says "suite status N" on stderr
};

class EndedOnOutputError : public testing::TestWithParam<OutputErrorEnd> {};

TEST_P(EndedOnOutputError, StillWritesBothReportsWithEverySelectedCheck) {
    const OutputErrorEnd& row = GetParam();
    const fs::path temp = fresh_dir("artifacts-output-error");
    const fs::path artifacts = temp / "artifacts";
    std::string script = row.script;
    script.replace(script.find("SUITE"), 5, "\"$0\" \"$@\"");
    Ran run = run_process("/bin/sh", {"-c", script, SUITE_ON_FAKE_PATH, "--test-threads", "4"},
                          suite_env(row.mode, temp, row.bound, artifacts));
    ASSERT_TRUE(run.status);
    EXPECT_THAT(run.err, HasSubstr("suite status 101\n")) << describe(run);
    EXPECT_THAT(run.err, HasSubstr("error: io error when listing tests: ")) << describe(run);
    const fs::path junit = artifacts / "junit.xml";
    EXPECT_EQ(junit_problems(junit), "");
    std::string document = read_all(junit);
    EXPECT_THAT(document,
                HasSubstr(tooling::fill("<testsuite name=\"native_mivo\" package=\"native_mivo\" id=\"0\" tests=\"{}\"",
                                        count_of_checks())))
        << document;
    EXPECT_EQ(occurrences(document, "<testcase "), count_of_checks()) << document;
    std::string jsonl = read_all(artifacts / "report.jsonl");
    EXPECT_TRUE(std::regex_search(
        jsonl,
        std::regex(
            "\n\\{ \"type\": \"suite\", \"event\": \"output error\", \"failed\": [0-9]+, \"running\": [0-9]+ \\}\n$")))
        << jsonl;
    EXPECT_EQ(homes_in(temp).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndedOnOutputError,
    testing::Values(OutputErrorEnd{"ReaderStopsAfterThreeLines", "hang", bound_seconds,
                                   "{ SUITE; echo \"suite status $?\" >&2; } | head -n 3 >/dev/null"},
                    OutputErrorEnd{"StdoutClosed", "good", "60", "SUITE >&-; echo \"suite status $?\" >&2"},
                    OutputErrorEnd{"LogFileOnAFullDisk", "good", "60",
                                   "SUITE --logfile /dev/full >/dev/null; echo \"suite status $?\" >&2"}),
    test_support::RowName());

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
