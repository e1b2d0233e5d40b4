// The reproducer a failed check leaves (repro.sh, and repro.cmd on Windows), run by its own shell against the
// platform tests' helper child: every argument, variable and input byte reaches the program unchanged, from a
// fresh home made from home_before_run.
#include "platform/env.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "suite/harness/artifacts.h"
#include "suite/harness/replay.h"
#include "tests/support/row_name.h"
#include "tests/support/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#endif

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
    std::vector<std::string> left;  // what it left in its temporary directory
    bool outlived = false;          // something it started still held its output at the bound
};

// How a replay is made: by the platform's script (repro.sh, or repro.cmd, which hands it to the suite's
// program), or by the suite's program itself, as NATIVE_MIVO_REPLAY asks.
enum class Via { script, program };

// The suite's own program, in its replay mode.
const char* const suite_program = SUITE_PROGRAM;

// Starts the replay of `replay` from `dir`, with the temporary directory at `dir`/tmp (made empty).
platform::Child start_replay(const suite::Replay& replay, const fs::path& dir, Via via, std::string& script,
                             const std::string& replayer = suite_program) {
    std::ofstream(dir / suite::replay_plan_file, std::ios::binary) << suite::replay_plan(replay, "replay");
    fs::path own = dir / (on_windows() ? "repro.cmd" : "repro.sh");
    script = on_windows() ? suite::repro_cmd(replay, "replay", replayer) : suite::repro_sh(replay, "replay");
    std::ofstream(own, std::ios::binary) << script;
    fs::remove_all(dir / "tmp");
    fs::create_directories(dir / "tmp");
    platform::SpawnRequest request;
    request.environment = {{"REMOVED_BY_THE_CHECK", "still here"}};
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) request.environment.push_back({name, (dir / "tmp").string()});
    if (via == Via::program) {
        request.program = replayer;
        // A file of the folder names it, as repro.cmd names itself; it need not be there.
        request.environment.push_back({suite::env_replay, own.string()});
    } else if (on_windows()) {
        request.program = platform::get_env("ComSpec").value_or("C:\\windows\\system32\\cmd.exe");
        request.arguments = {"/d", "/c", own.string()};
    } else {
        request.program = "/bin/sh";
        request.arguments = {own.string()};
    }
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec);
    child->take_stdin().close();
    return std::move(*child);
}

// Waits for a started replay to end and its output to close, within a bound.
Ran finish_replay(platform::Child& child, platform::PipeEnd& out, platform::PipeEnd& err, const fs::path& dir,
                  std::string script, std::string seen = "") {
    std::error_code ec;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    platform::Drained drained = platform::drain_both(out, err, deadline, ec);
    std::optional<platform::ExitStatus> status = child.wait(deadline, ec);
    if (!status) platform::end_tree_and_reap(child);
    Ran ran{
        status ? status->code_or(-1) : -1, seen + drained.out, drained.err, std::move(script), {}, drained.timed_out};
    for (const auto& entry : fs::directory_iterator(dir / "tmp")) ran.left.push_back(entry.path().string());
    return ran;
}

Ran run_replay(const suite::Replay& replay, const fs::path& dir, Via via = Via::script,
               const std::string& replayer = suite_program) {
    std::string script;
    platform::Child child = start_replay(replay, dir, via, script, replayer);
    platform::PipeEnd out = child.take_stdout();
    platform::PipeEnd err = child.take_stderr();
    return finish_replay(child, out, err, dir, std::move(script));
}

Ran run_reproducer(const tooling::RunRecord& run, const fs::path& dir, Via via = Via::script) {
    return run_replay(suite::replay_of_run(run), dir, via);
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
    // repro.sh copies the folder whole, with cp's own status checked; the suite's program lays out the entries
    // the check saw, each with its size.
    Via via = on_windows() ? Via::script : Via::program;

    // The folder lost a byte of the home since the suite wrote it, then the file: neither is what the run saw.
    std::ofstream(dir_ / "home_before_run" / ".claude" / "settings.json", std::ios::binary) << "{";
    ran = run_reproducer(run_, dir_, via);
    EXPECT_EQ(ran.code, 125) << ran.err << ran.script;
    EXPECT_THAT(ran.err, HasSubstr("nothing was run")) << ran.err;
    EXPECT_THAT(ran.left, testing::IsEmpty());
    fs::remove(dir_ / "home_before_run" / ".claude" / "settings.json");
    ran = run_reproducer(run_, dir_, via);
    EXPECT_EQ(ran.code, 125) << ran.err << ran.script;
    EXPECT_THAT(ran.err, HasSubstr("nothing was run")) << ran.err;
    EXPECT_THAT(ran.left, testing::IsEmpty());
}

// repro.cmd is ASCII, whatever the paths and words: cmd.exe reads it in a code page that differs from machine
// to machine. The suite's program, whose path is not ASCII here, is found through the file system; the tool's
// path and the words, in the plan, reach the tool exactly.
TEST_F(Reproducer, StaysAsciiWhateverThePathsHold) {
    if (!on_windows()) GTEST_SKIP() << "repro.cmd only";
    fs::path tool_dir = dir_ / "a b" / fs::path(u8"J\u00fcrgen \u6e2c (x86)") / "bin";
    fs::create_directories(tool_dir);
    fs::copy_file(fs::path(PLATFORM_TEST_CHILD), tool_dir / "child.exe");
    fs::copy_file(fs::path(suite_program), tool_dir / "suite.exe");
    run_.program = (tool_dir / "child.exe").string();
    for (const auto& [word, out] : {std::pair<std::string, std::string>{"plain", "5:plain;"},
                                    {"\xc3\xbc \xe6\xb8\xac", "6:\xc3\xbc \xe6\xb8\xac;"}}) {
        run_.arguments = {"args", word};
        Ran ran = run_replay(suite::replay_of_run(run_), dir_, Via::script, (tool_dir / "suite.exe").string());
        for (char c : ran.script) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << ran.script;
        EXPECT_EQ(ran.code, 0) << ran.err << ran.script;
        EXPECT_EQ(ran.out, out) << ran.err;
    }
}

struct ReplayCase {
    const char* name;
    // Each run: whether the check started it in the background (a poll), and the test child's arguments.
    std::vector<std::pair<bool, std::vector<std::string>>> runs;
    std::size_t judged;
    unsigned bound;
    std::optional<std::int32_t> code;  // none: whatever a poll ended from outside ends with, which differs
    std::string out;
    std::string err_part;
    // A judged poll the check never saw end: how long after the replay's last run it is ended.
    std::optional<std::chrono::milliseconds> ended_after = std::nullopt;
};

class Replay : public Reproducer, public testing::WithParamInterface<ReplayCase> {};

// The runs up to the judged one, in order, background ones in the background: only the judged run's output
// shows, and the replay ends with its status, or with 124 past the check's bound; whatever it started has ended
// and its home is gone. On POSIX the suite's program replays the same runs as repro.sh.
TEST_P(Replay, RunsInOrderAndEndsAsTheJudgedRun) {
    const ReplayCase& row = GetParam();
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
    replay.start_snapshot = &run_.home_before;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        suite::ReplayRun step;
        step.number = i + 1;
        step.run = &runs[i];
        step.pause_before = std::chrono::milliseconds(i == 0 ? 0 : 100);
        replay.runs.push_back(step);
    }
    replay.runs[row.judged].ended_after = row.ended_after;
    for (Via via : on_windows() ? std::vector<Via>{Via::script} : std::vector<Via>{Via::script, Via::program}) {
        SCOPED_TRACE(via == Via::script ? "the script" : "the suite's program");
        Ran ran = run_replay(replay, dir_, via);
        if (row.code) EXPECT_EQ(ran.code, *row.code) << ran.err << ran.script;
        else EXPECT_NE(ran.code, 0) << ran.err << ran.script;
        EXPECT_EQ(ran.out, row.out) << ran.err << ran.script;
        EXPECT_THAT(ran.err, HasSubstr(row.err_part)) << ran.err;
        EXPECT_FALSE(ran.outlived) << "a run outlived the replay";
        EXPECT_THAT(ran.left, testing::IsEmpty()) << "the replay's home is left behind";
    }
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
        // A poll the check gave up on is ended as long after as the check ended it, and says so.
        ReplayCase{"JudgedPollEndedAsTheCheckEndedIt",
                   {{true, {"say", "waiting", "60000"}}, {false, {"args", "quiet"}}},
                   0,
                   120,
                   std::nullopt,
                   "waiting",
                   "run 1 was still running when the check failed",
                   std::chrono::milliseconds(200)},
        // Text in any script, which cmd.exe could not carry in a script of its own.
        ReplayCase{"WordsOutsideAscii",
                   {{false, {"args", "J\xc3\xbcrgen", "\xe6\xb8\xac\xe8\xa9\xa6", "line\nbreak"}}},
                   0,
                   120,
                   0,
                   "7:J\xc3\xbcrgen;6:\xe6\xb8\xac\xe8\xa9\xa6;10:line\nbreak;",
                   ""},
        ReplayCase{"PastTheBound", {{false, {"sleep", "60000"}}}, 0, 1, 124, "", "went past the check's bound of 1 s"},
        ReplayCase{"PollPastTheBound",
                   {{false, {"args", "quiet"}}, {true, {"sleep", "60000"}}, {false, {"sleep", "60000"}}},
                   2,
                   1,
                   124,
                   "",
                   "went past the check's bound of 1 s"}),
    test_support::RowName());

// Ctrl-C ends the replay as it ends the suite: every run it started is ended, its home removed, status 130.
TEST_F(Reproducer, InterruptedEndsItsRunsAndRemovesItsHome) {
#ifdef _WIN32
    GTEST_SKIP() << "Ctrl-C reaches a whole console: scripts/windows-failure-table sends it to repro.cmd's program";
#else
    run_.arguments = {"say", "started", "60000"};
    suite::Replay replay = suite::replay_of_run(run_);
    std::string script;
    platform::Child child = start_replay(replay, dir_, Via::program, script);
    platform::PipeEnd out = child.take_stdout();
    platform::PipeEnd err = child.take_stderr();
    std::string seen = test_support::read_until(out, "started");
    ASSERT_THAT(seen, HasSubstr("started"));
    ::kill(static_cast<pid_t>(child.id()), SIGINT);
    Ran ran = finish_replay(child, out, err, dir_, script, seen);
    EXPECT_EQ(ran.code, 130) << ran.err;
    EXPECT_THAT(ran.err, HasSubstr("interrupted")) << ran.err;
    EXPECT_FALSE(ran.outlived) << "the run outlived the replay";
    EXPECT_THAT(ran.left, testing::IsEmpty()) << "the replay's home is left behind";
#endif
}

}  // namespace
