// The reproducer a failed check leaves (repro.sh, and repro.cmd on Windows), run by its own shell against the
// platform tests' helper child: every argument, variable and input byte reaches the program unchanged, from a
// fresh home made from home_before_run.
#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "suite/harness/artifacts.h"
#include "tests/support/row_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

using test_support::PrintTo;

namespace fs = std::filesystem;

bool on_windows() { return std::filesystem::path::preferred_separator == '\\'; }

struct Ran {
    std::int32_t code = -1;
    std::string out;
    std::string err;
    std::string script;
};

// Writes the platform's reproducer `text` into `dir` and runs it there with its shell.
Ran run_script(const std::string& text, const fs::path& dir) {
    fs::path script = dir / (on_windows() ? "repro.cmd" : "repro.sh");
    std::ofstream(script, std::ios::binary) << text;
    platform::SpawnRequest request;
    if (on_windows()) {
        request.program = platform::get_env("ComSpec").value_or("C:\\windows\\system32\\cmd.exe");
        request.arguments = {"/d", "/c", script.string()};
    } else {
        request.program = "/bin/sh";
        request.arguments = {script.string()};
    }
    request.environment = {{"REMOVED_BY_THE_CHECK", "still here"}};
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec);
    child->take_stdin().close();
    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    platform::Drained drained = platform::drain_both(out, err, deadline, ec);
    std::optional<platform::ExitStatus> status = child->wait(deadline, ec);
    if (!status) platform::end_tree_and_reap(*child);
    return {status ? status->code_or(-1) : -1, drained.out, drained.err, text};
}

Ran run_reproducer(const tooling::RunRecord& run, const fs::path& dir) {
    return run_script(on_windows() ? suite::repro_cmd(run, "quoting") : suite::repro_sh(run, "quoting"), dir);
}

class Reproducer : public testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        dir_ =
            platform::system_temp_directory(ec) /
            ("native_mivo_repro_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_ / "home_before_run" / ".claude");
        std::ofstream(dir_ / "home_before_run" / ".claude" / "settings.json", std::ios::binary) << "{}";
        home_ = dir_ / "the check's home";
        run_.program = PLATFORM_TEST_CHILD;
        run_.home = home_;
        run_.home_before.entries = {{".claude", tooling::HomeEntry::Kind::directory, 0755, "", false},
                                    {".claude/settings.json", tooling::HomeEntry::Kind::file, 0644, "{}", false}};
        std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
        run_.environment = {{"HOME", home_.string()},
                            {"USERPROFILE", home_.string()},
                            {"ULM_HOME", home_.string() + sep + ".ulm"},
                            {"REMOVED_BY_THE_CHECK", std::nullopt}};
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
    fs::path home_;
    tooling::RunRecord run_;
};

TEST_F(Reproducer, PassesEveryArgumentUnchanged) {
    const std::vector<std::string> words = {
        "plain",  "two words",  "",           "%PATH%",          "%%",      "a&b|c<d>e",      "^caret^",
        "!bang!", "\"quoted\"", "trailing\\", "back\\\\\"slash", "(paren)", "$(touch pwned)", "`touch pwned`",
        "it's",   "$HOME",      "*",          "; exit 7"};
    run_.arguments = {"args"};
    run_.arguments.insert(run_.arguments.end(), words.begin(), words.end());
    Ran ran = run_reproducer(run_, dir_);
    std::string expected;
    for (const std::string& word : words) expected += std::to_string(word.size()) + ":" + word + ";";
    EXPECT_EQ(ran.code, 0) << ran.err << ran.script;
    EXPECT_EQ(ran.out, expected) << ran.err;
    EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(Reproducer, SetsTheHomeVariablesAsTheSuiteDoesAndRemovesTheOthers) {
    run_.arguments = {"env", "HOME", "USERPROFILE", "ULM_HOME", "REMOVED_BY_THE_CHECK"};
    Ran ran = run_reproducer(run_, dir_);
    EXPECT_EQ(ran.code, 0) << ran.err;
    auto value_of = [&](const std::string& name) {
        std::size_t at = ran.out.find(name + "=");
        if (at == std::string::npos) return std::string("<unset>");
        std::size_t end = ran.out.find('\n', at);
        return ran.out.substr(at + name.size() + 1, end - at - name.size() - 1);
    };
    std::string home = value_of("HOME");
    ASSERT_NE(home, "<unset>") << ran.out;
    EXPECT_NE(home, home_.string()) << "a fresh home, not the check's";
    EXPECT_EQ(value_of("USERPROFILE"), home);
    EXPECT_EQ(value_of("ULM_HOME"), home + static_cast<char>(std::filesystem::path::preferred_separator) + ".ulm");
    EXPECT_THAT(ran.out, HasSubstr("REMOVED_BY_THE_CHECK unset\n")) << ran.out;
    EXPECT_FALSE(fs::exists(home)) << "the reproducer's home is left behind";
}

TEST_F(Reproducer, FeedsTheSameInputAndEndsWithTheToolsStatus) {
    run_.arguments = {"cat"};
    const char input[] = "line one\r\n\0binary\xff%PATH%\n";
    run_.stdin_bytes = std::string(input, sizeof input - 1);
    std::ofstream(dir_ / "stdin", std::ios::binary) << *run_.stdin_bytes;
    Ran ran = run_reproducer(run_, dir_);
    EXPECT_EQ(ran.code, 0) << ran.err;
    EXPECT_EQ(ran.out, *run_.stdin_bytes);

    run_.arguments = {"exit", "7"};
    run_.stdin_bytes.reset();
    EXPECT_EQ(run_reproducer(run_, dir_).code, 7);
}

// The replay starts from the home as the check's first run found it, copied whole into a fresh one; a home
// that cannot be copied exactly ends the reproducer before any run, never a replay on another home.
TEST_F(Reproducer, StartsFromAnExactCopyOfTheHomeOrNotAtAll) {
    run_.arguments = {"exit", "3"};
    Ran ran = run_reproducer(run_, dir_);
    EXPECT_EQ(ran.code, 3) << ran.err << ran.script;
    if (!on_windows()) return;  // repro.sh copies the folder whole, with cp's own status checked

    // The folder lost a byte of the home since the suite wrote it, then the file: neither is what the run saw.
    std::ofstream(dir_ / "home_before_run" / ".claude" / "settings.json", std::ios::binary) << "{";
    ran = run_reproducer(run_, dir_);
    EXPECT_EQ(ran.code, 125) << ran.err << ran.script;
    EXPECT_THAT(ran.err, HasSubstr("nothing was run")) << ran.err;
    fs::remove(dir_ / "home_before_run" / ".claude" / "settings.json");
    ran = run_reproducer(run_, dir_);
    EXPECT_EQ(ran.code, 125) << ran.err << ran.script;
    EXPECT_THAT(ran.err, HasSubstr("nothing was run")) << ran.err;
}

// repro.cmd is ASCII, whatever the paths and words: cmd.exe reads it in a code page that differs from machine
// to machine. A tool whose path is not ASCII is found through the file system; a word that is not ASCII cannot
// be carried at all, and the reproducer says so rather than pass some other text.
TEST_F(Reproducer, StaysAsciiWhateverThePathsHold) {
    if (!on_windows()) GTEST_SKIP() << "repro.cmd only";
    fs::path tool_dir = dir_ / "a b" / fs::path(u8"J\u00fcrgen \u6e2c (x86)") / "bin";
    fs::create_directories(tool_dir);
    fs::copy_file(fs::path(PLATFORM_TEST_CHILD), tool_dir / "child.exe");
    run_.program = (tool_dir / "child.exe").string();
    run_.arguments = {"args", "plain"};
    std::string script = suite::repro_cmd(run_, "ascii");
    for (char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << script;
    Ran ran = run_script(script, dir_);
    EXPECT_EQ(ran.code, 0) << ran.err << script;
    EXPECT_EQ(ran.out, "5:plain;") << ran.err;

    run_.arguments = {"args", "\xc3\xbc"};
    script = suite::repro_cmd(run_, "ascii");
    for (char c : script) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << script;
    ran = run_script(script, dir_);
    EXPECT_EQ(ran.code, 125) << ran.err << script;
    EXPECT_EQ(ran.out, "");
}

struct ReplayCase {
    const char* name;
    // Each run: whether the check started it in the background (a poll), and the test child's arguments.
    std::vector<std::pair<bool, std::vector<std::string>>> runs;
    std::size_t judged;
    unsigned bound;
    std::int32_t code;
    std::string out;
    std::string err_part;
    bool on_cmd = true;  // cmd.exe has no bound of its own
};

class Replay : public Reproducer, public testing::WithParamInterface<ReplayCase> {};

// The runs up to the judged one, in order, background ones in the background: only the judged run's output
// shows, and the replay ends with its status, or with 124 past the check's bound.
TEST_P(Replay, RunsInOrderAndEndsAsTheJudgedRun) {
    const ReplayCase& row = GetParam();
    if (on_windows() && !row.on_cmd) GTEST_SKIP() << "no bound in cmd.exe";
    std::vector<tooling::RunRecord> runs;
    for (const auto& [background, args] : row.runs) {
        tooling::RunRecord run = run_;
        run.kind = background ? "poll" : "run";
        run.arguments = args;
        runs.push_back(run);
    }
    suite::Replay replay;
    replay.judged = row.judged;
    replay.timeout_seconds = row.bound;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        suite::ReplayRun step;
        step.number = i + 1;
        step.run = &runs[i];
        step.pause_before = std::chrono::milliseconds(i == 0 ? 0 : 100);
        replay.runs.push_back(step);
    }
    Ran ran = run_script(on_windows() ? suite::repro_cmd(replay, "replay") : suite::repro_sh(replay, "replay"), dir_);
    EXPECT_EQ(ran.code, row.code) << ran.err << ran.script;
    EXPECT_EQ(ran.out, row.out) << ran.err << ran.script;
    EXPECT_THAT(ran.err, HasSubstr(row.err_part)) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replay,
    testing::Values(
        ReplayCase{"EarlierRunsPrepareTheJudgedOneQuietly",
                   {{false, {"say", "quiet", "0"}}, {false, {"args", "shown"}}},
                   1,
                   120,
                   0,
                   "5:shown;",
                   ""},
        // The poll judged waited while the check made a later run; its status is the replay's.
        ReplayCase{"JudgedPollInTheBackground",
                   {{true, {"sleep-say", "300", "from the poll"}}, {false, {"exit", "3"}}},
                   0,
                   120,
                   0,
                   "from the poll",
                   ""},
        ReplayCase{"JudgedPollStatus", {{true, {"exit", "7"}}, {false, {"args", "quiet"}}}, 0, 120, 7, "", ""},
        ReplayCase{
            "PastTheBound", {{false, {"sleep", "60000"}}}, 0, 1, 124, "", "went past the check's bound of 1 s", false}),
    test_support::RowName());

}  // namespace
