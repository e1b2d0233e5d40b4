// The artifacts directory of an in-process run over a small registry whose checks drive the stand-in tool:
// the transcript names each run exactly, the home is kept as the failure left it, a reproducer is there
// (repro.cmd too on Windows), and a passing check leaves nothing. Runs on every platform, Wine included.
#include "tests/harness/harness_fixture.h"

#include "platform/temp_dir.h"
#include "tooling/expect.h"
#include "tooling/format.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_contract.h"
#include "tooling/tool_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

using testing::HasSubstr;

namespace {

namespace fs = std::filesystem;
using namespace harness_test;

void lists_then_fails() {
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
    tooling::ToolRunner::for_home(home)
        .add_args({"list", "--all"})
        .set_stdin("input\x01\n")
        .without_session()
        .run()
        .expect_preparing_run_started();
    tooling::write_file(home.path() / "left by the check", "x");
    tooling::fail("deliberate failure after the run");
}

void lists_and_passes() {
    tooling::IsolatedHome home = tooling::IsolatedHome::create();
    tooling::ToolRunner::for_home(home).add_args({"list"}).run().expect_preparing_run_started();
}

constexpr std::array checks = {
    suite::integration_check("lists_and_passes", 1, lists_and_passes),
    suite::integration_check("lists_then_fails", 2, lists_then_fails),
};

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string quoted(std::string_view word) { return "'" + std::string(word) + "'"; }

TEST(ArtifactsDirectory, FailedCheckLeavesTranscriptHomeAndReproducer) {
    std::error_code ec;
    const fs::path dir =
        platform::system_temp_directory(ec) /
        ("native_mivo_artifacts_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    RunSetup setup;
    setup.env["NATIVE_MIVO_ARTIFACTS"] = dir.string();
    HarnessRun run = harness_test::run(checks, {"--test-threads", "1"}, setup);
    EXPECT_EQ(run.status, 101) << run.out << run.err;

    const fs::path own = dir / "lists_then_fails";
    std::string transcript = read_all(own / "transcript.txt");
    EXPECT_THAT(transcript, HasSubstr("command line: " + quoted(tooling::tool_path) + " 'list' '--all'\n"))
        << transcript;
    EXPECT_THAT(transcript, HasSubstr("removed: MIVO_SESSION_ID\n")) << transcript;
    EXPECT_THAT(transcript, HasSubstr("stdin (7 bytes): \"input\\x01\\n\"\n")) << transcript;
    EXPECT_THAT(transcript, HasSubstr("\nended: exit status: 0\n")) << transcript;
    EXPECT_THAT(transcript,
                HasSubstr("the expectation that failed came after run 1:\ndeliberate failure after the run\n"))
        << transcript;
    EXPECT_TRUE(fs::is_regular_file(own / "home" / ".claude" / "settings.json"));
    EXPECT_EQ(read_all(own / "home" / "left by the check"), "x");
    EXPECT_FALSE(fs::exists(own / "home_before_run" / "left by the check"));
    EXPECT_EQ(read_all(own / "stdin"), "input\x01\n");
    EXPECT_TRUE(fs::is_regular_file(own / "repro.sh"));
    EXPECT_EQ(fs::is_regular_file(own / "repro.cmd"), fs::path::preferred_separator == '\\');
    // repro.cmd's plan: the run's words, and its home variables as the replay's own home.
    EXPECT_EQ(fs::is_regular_file(own / "repro.plan"), fs::path::preferred_separator == '\\');
    if (fs::is_regular_file(own / "repro.plan")) {
        std::string plan = read_all(own / "repro.plan");
        EXPECT_THAT(plan, HasSubstr("\narg list\narg --all\n")) << plan;
        EXPECT_THAT(plan, HasSubstr("\nset-home HOME=\n")) << plan;
        EXPECT_THAT(plan, HasSubstr("\nunset MIVO_SESSION_ID\n")) << plan;
    }
    EXPECT_THAT(run.out, HasSubstr("note: the check's tool runs, its home and a reproducer are in " + own.string()))
        << run.out;

    EXPECT_FALSE(fs::exists(dir / "lists_and_passes"));
    std::string junit = read_all(dir / "junit.xml");
    EXPECT_THAT(junit, HasSubstr("<failure type=\"assert\" message=\"deliberate failure after the run\">")) << junit;
    EXPECT_THAT(junit, HasSubstr("tests=\"2\" failures=\"1\" errors=\"0\"")) << junit;
    std::string jsonl = read_all(dir / "report.jsonl");
    EXPECT_THAT(jsonl, HasSubstr("{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 1,"))
        << jsonl;
    fs::remove_all(dir, ec);
}

fs::path fresh_artifacts_dir(std::string_view name) {
    std::error_code ec;
    fs::path dir =
        platform::system_temp_directory(ec) /
        tooling::fill("native_mivo_{}_{}", name, std::chrono::steady_clock::now().time_since_epoch().count());
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    return dir;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

HarnessRun run_one_check(const fs::path& dir, const std::string& name, const std::string& ctest_run = "") {
    RunSetup setup;
    setup.env["NATIVE_MIVO_ARTIFACTS"] = dir.string();
    if (!ctest_run.empty()) setup.env["NATIVE_MIVO_CTEST_RUN"] = ctest_run;
    return harness_test::run(checks, {"--test-threads", "1", "--exact", name}, setup);
}

// A run on its own owns the directory: an earlier run's reports and check folders never stand beside its own,
// whichever checks either of them ran. What is not a report or a check's folder stays.
TEST(ArtifactsDirectory, RunOnItsOwnRemovesEveryEarlierReportAndCheckFolder) {
    const fs::path dir = fresh_artifacts_dir("earlier_runs_test");
    tooling::write_file(dir / "junit.xml", "<testsuite tests=\"9\" failures=\"0\"/>");
    tooling::write_file(dir / "junit-lists_then_fails.xml", "from a ctest run");
    tooling::write_file(dir / "report-lists_then_fails.jsonl", "from a ctest run");
    fs::create_directories(dir / "lists_then_fails" / "home");
    fs::create_directories(dir / "junit-folder.xml");
    tooling::write_file(dir / "notes.txt", "the user's");
    tooling::write_file(dir / "notes.tmp-1", "the user's");
    // What an interrupted run left half-written: a check's staging folder and a report's temporary file.
    fs::create_directories(dir / "lists_then_fails.tmp-4242" / "home");
    tooling::write_file(dir / "lists_then_fails.tmp-4242" / "transcript.txt", "cut");
    tooling::write_file(dir / "junit.xml.tmp-4242-0", "<testsuites>");

    HarnessRun run = run_one_check(dir, "lists_and_passes");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(entries_of(dir),
              (std::vector<std::string>{"junit-folder.xml", "junit.xml", "notes.tmp-1", "notes.txt", "report.jsonl"}));
    EXPECT_THAT(read_all(dir / "junit.xml"), HasSubstr("tests=\"1\" failures=\"0\""));
    fs::remove_all(dir);
}

// Under CTest each check is a process of its own: the processes of one ctest run (one run id) write a report
// each and keep each other's, and a later ctest run removes all of them, however its checks end.
TEST(ArtifactsDirectory, CtestRunsKeepTheirOwnReportsAndRemoveOtherRuns) {
    const fs::path dir = fresh_artifacts_dir("ctest_runs_test");
    tooling::write_file(dir / "junit.xml", "<testsuite tests=\"9\" failures=\"0\"/>");
    // Staging of a check another process of the run is failing now: not this process's to remove.
    fs::create_directories(dir / "lists_then_fails.tmp-4242");
    tooling::write_file(dir / "junit-lists_then_fails.xml.tmp-4242-0", "<testsuites>");
    EXPECT_EQ(run_one_check(dir, "lists_and_passes", "20261214T120000Z-aa").status, 0);
    EXPECT_TRUE(fs::exists(dir / "lists_then_fails.tmp-4242"));
    EXPECT_TRUE(fs::exists(dir / "junit-lists_then_fails.xml.tmp-4242-0"));

    // The process that runs that check removes what an earlier process of it left half-written.
    EXPECT_EQ(run_one_check(dir, "lists_then_fails", "20261214T120000Z-aa").status, 101);
    EXPECT_EQ(entries_of(dir),
              (std::vector<std::string>{"junit-lists_and_passes.xml", "junit-lists_then_fails.xml", "lists_then_fails",
                                        "report-lists_and_passes.jsonl", "report-lists_then_fails.jsonl"}));
    std::string failed = read_all(dir / "junit-lists_then_fails.xml");
    EXPECT_THAT(failed, HasSubstr("tests=\"1\" failures=\"1\"")) << failed;
    EXPECT_THAT(failed, HasSubstr("<property name=\"ctest_run\" value=\"20261214T120000Z-aa\"/>")) << failed;
    EXPECT_THAT(read_all(dir / "report-lists_and_passes.jsonl"), HasSubstr("\"ctest_run\": \"20261214T120000Z-aa\""));
    EXPECT_EQ(read_all(dir / "lists_then_fails" / "ctest_run"), "20261214T120000Z-aa");

    EXPECT_EQ(run_one_check(dir, "lists_and_passes", "20261214T120500Z-bb").status, 0);
    EXPECT_EQ(entries_of(dir),
              (std::vector<std::string>{"junit-lists_and_passes.xml", "report-lists_and_passes.jsonl"}));
    fs::remove_all(dir);
}

TEST(ArtifactsDirectory, RunIdThatCannotNameAFileIsRefused) {
    const fs::path dir = fresh_artifacts_dir("bad_run_id_test");
    for (const std::string& id : std::vector<std::string>{"a/b", "..\\x", std::string(65, 'a'), "a\"b"}) {
        HarnessRun run = run_one_check(dir, "lists_and_passes", id);
        EXPECT_EQ(run.status, 101) << id;
        EXPECT_EQ(run.err, tooling::fill("error: NATIVE_MIVO_CTEST_RUN is `{}`, should be 1 to 64 letters, digits, "
                                         "'-', '_' or '.'.\n",
                                         id));
    }
    EXPECT_EQ(entries_of(dir), std::vector<std::string>{});
    fs::remove_all(dir);
}

}  // namespace
