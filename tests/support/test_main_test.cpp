// The shared main, seen from a child test process started with a shell's worth of the suite's variables: it
// sees none of them, keeps the tests' own, has a temporary directory of its own and leaves none behind.
#include "tests/support/test_process.h"

#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testing::Contains;
using testing::Not;

// Where the child writes what it saw; set for the child alone.
const char* const report_variable = "NATIVE_MIVO_TESTING_MAIN_REPORT";

#ifdef _WIN32
const std::vector<std::string> temp_variables{"TMP", "TEMP"};
#else
const std::vector<std::string> temp_variables{"TMPDIR"};
#endif

// What a developer's shell may hold: the first group must not reach a test, the second must.
const std::vector<platform::EnvChange> cleared{
    {"NATIVE_MIVO_TIMEOUT", "1"},
    {"NATIVE_MIVO_TEST_THREADS", "1"},
    {"NATIVE_MIVO_NOCAPTURE", "1"},
    {"NATIVE_MIVO_SHUFFLE", "1"},
    {"NATIVE_MIVO_TIME_SCALE", "9"},
    {"NATIVE_MIVO_ARTIFACTS", "/nowhere"},
    {"NATIVE_MIVO_RELIABILITY_OWNER", "x"},
    {"FAKE_MIVO_MODE", "hang"},
    {"MIVO_SESSION_ID", "session"},
    {"ULM_HOME", "/nowhere"},
    {"NO_COLOR", "1"},
};
const std::vector<platform::EnvChange> kept{
    {"NATIVE_MIVO_TESTING_KEPT", "kept"},
    {"NATIVE_MIVOX", "not the suite's"},
    {"MIVO_SESSION_IDS", "not the tool's"},
};

std::string value_or_unset(const std::optional<std::string>& value) { return value ? *value : "<unset>"; }

// The child's half: skipped unless started by the test below.
TEST(PreparedChild, ReportsWhatItSees) {
    std::optional<std::string> report = platform::get_env(report_variable);
    if (!report) GTEST_SKIP() << "started by PreparedProcess only";
    std::ofstream out(*report, std::ios::binary);
    out << "dir\t" << test_support::private_temp_dir().string() << "\n";
    out << "dir exists\t" << std::filesystem::is_directory(test_support::private_temp_dir()) << "\n";
    std::vector<std::string> names = temp_variables;
    for (const auto& group : {cleared, kept})
        for (const platform::EnvChange& change : group) names.push_back(change.name);
    // Both the environment children are given and the C runtime's copy, which differ on Windows.
    for (const std::string& name : names) {
        const char* runtime = std::getenv(name.c_str());
        out << name << "\t" << value_or_unset(platform::get_env(name)) << "\t"
            << value_or_unset(runtime ? std::optional<std::string>(runtime) : std::nullopt) << "\n";
    }
}

TEST(PreparedProcess, ClearsTheSuitesVariablesGivesATempDirAndRemovesIt) {
    const std::filesystem::path report = test_support::private_temp_dir() / "child-report.txt";
    platform::SpawnRequest request;
    request.program = TEST_MAIN_TESTS_PATH;
    request.arguments = {"--gtest_filter=PreparedChild.*"};
    request.environment = cleared;
    request.environment.insert(request.environment.end(), kept.begin(), kept.end());
    request.environment.push_back({report_variable, report.string()});
    request.stdin_mode = platform::Stdio::null;
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    ASSERT_TRUE(child) << ec.message();
    platform::PipeEnd out = child->take_stdout(), err = child->take_stderr();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    platform::Drained drained = platform::drain_both(out, err, give_up, ec);
    std::optional<platform::ExitStatus> status = child->wait(give_up, ec);
    if (!status) {
        child->kill_tree(ec);
        child->wait(std::nullopt, ec);
        FAIL() << "the child test process did not end within 120 s\n" << drained.out << drained.err;
    }
    ASSERT_TRUE(status->success()) << platform::describe(*status) << "\n" << drained.out << drained.err;

    std::map<std::string, std::vector<std::string>> seen;
    std::ifstream in(report, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        seen[fields.front()] = std::vector<std::string>(fields.begin() + 1, fields.end());
    }
    ASSERT_TRUE(seen.contains("dir")) << "the child wrote no report:\n" << drained.out << drained.err;

    const std::filesystem::path child_dir = seen["dir"].at(0);
    EXPECT_EQ(seen["dir exists"], std::vector<std::string>{"1"});
    // The child's directory is inside ours, since it was started with our TMPDIR, and is gone with it.
    EXPECT_EQ(child_dir.parent_path(), test_support::private_temp_dir());
    EXPECT_FALSE(std::filesystem::exists(child_dir)) << child_dir << " outlived its process";
    for (const std::string& name : temp_variables) {
        EXPECT_EQ(seen[name], (std::vector<std::string>{child_dir.string(), child_dir.string()})) << name;
    }
    for (const platform::EnvChange& change : cleared) {
        EXPECT_EQ(seen[change.name], (std::vector<std::string>{"<unset>", "<unset>"})) << change.name;
    }
    for (const platform::EnvChange& change : kept) {
        EXPECT_EQ(seen[change.name], (std::vector<std::string>{*change.value, *change.value})) << change.name;
    }
}

// The rule itself, at its edges: a prefix is not a name, and the tests' own variables are kept.
TEST(PreparedProcess, ClearsByTheSuitesPrefixesAndTheToolsNames) {
    const struct {
        const char* name;
        bool cleared;
    } cases[] = {
        {"NATIVE_MIVO_TIMEOUT", true},
        {"NATIVE_MIVO_TEST_THREADS", true},
        {"NATIVE_MIVO_", true},
        {"NATIVE_MIVO_TESTING", true},
        {"NATIVE_MIVO_TESTING_KEPT", false},
        {"NATIVE_MIVO_TESTING_", false},
        {"NATIVE_MIVO", false},
        {"native_mivo_timeout", false},
        {"FAKE_MIVO_GATE", true},
        {"MIVO_SESSION_ID", true},
        {"MIVO_SESSION_ID_X", false},
        {"ULM_HOME", true},
        {"NO_COLOR", true},
        {"HOME", false},
        {"TMPDIR", false},
        {"PATH", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(test_support::cleared_before_tests(c.name), c.cleared) << c.name;
}

}  // namespace
