// The platform layer on the platform it is built for, driving the helper child (test_child.cpp).
#include "platform/env.h"
#include "platform/files.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/this_process.h"
#include "tests/support/waits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#ifdef _WIN32
#include "platform/windows_text.h"

#include <windows.h>
#endif

using testing::HasSubstr;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const child_path = PLATFORM_TEST_CHILD;

// Asked at run time, so the code for both platforms is compiled everywhere and a test can skip
// itself with a reason.
bool on_windows() { return std::filesystem::path::preferred_separator == '\\'; }

// Sets the program and its arguments and leaves the streams and the environment at their defaults;
// tests that need others change the request before they start it.
platform::SpawnRequest child_request(std::vector<std::string> arguments) {
    platform::SpawnRequest request;
    request.program = child_path;
    request.arguments = std::move(arguments);
    return request;
}

// A failed start is thrown, since a function that returns a value cannot use ASSERT; the test
// framework reports the exception as a failure of the test.
platform::Child start(const platform::SpawnRequest& request) {
    std::error_code ec;
    auto child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec, "spawn");
    return std::move(*child);
}

struct Finished {
    platform::ExitStatus status;
    std::string out, err;
};

// Runs the child to its end with both outputs drained; a run that takes a minute has hung.
Finished run(const platform::SpawnRequest& request) {
    platform::Child child = start(request);
    // Closed before the draining starts, so a child that reads its input sees the end of it and
    // does not wait for more.
    child.take_stdin().close();
    platform::PipeEnd out = child.take_stdout(), err = child.take_stderr();
    std::error_code ec;
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 60s, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(drained.timed_out);
    // The wait has a minute of its own, since a child can close its outputs and still go on
    // running.
    auto status = child.wait(Clock::now() + 60s, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (!status) {
        // A child that hangs is ended with what it started, so that it does not outlive the test;
        // the caller gets an empty result beside the recorded failure.
        child.kill_tree(ec);
        ADD_FAILURE() << "child did not end";
        return {};
    }
    return {*status, std::move(drained.out), std::move(drained.err)};
}

Finished run_child(std::vector<std::string> arguments) { return run(child_request(std::move(arguments))); }

using test_support::read_until;

TEST(Spawn, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> arguments{"plain",
                                             "",
                                             "a b",
                                             "tab\there",
                                             R"(quo"te)",
                                             R"(")",
                                             R"(C:\dir\)",
                                             R"(C:\my dir\)",
                                             R"(a\\"b)",
                                             R"(\\)",
                                             R"(\\server\share\)",
                                             "gr\xC3\xBC\xC3\x9F"
                                             "e \xE2\x9C\x93",
                                             "-"};
    std::vector<std::string> request{"args"};
    request.insert(request.end(), arguments.begin(), arguments.end());
    Finished finished = run_child(request);
    std::string expected;
    // The child answers with the length in bytes and the text of its arguments, so "a b" gives
    // "3:a b;" and an empty one gives "0:;". An argument that was split, joined or dropped changes
    // the result.
    for (const std::string& a : arguments) expected += std::to_string(a.size()) + ":" + a + ";";
    EXPECT_EQ(finished.out, expected);
    EXPECT_TRUE(finished.status.success());
}

TEST(Spawn, ReportsTheExitCode) {
    Finished finished = run_child({"exit", "3"});
    EXPECT_EQ(finished.status.code, 3);
    EXPECT_FALSE(finished.status.success());
    EXPECT_THAT(platform::describe(finished.status), HasSubstr("3")) << platform::describe(finished.status);
}

TEST(Spawn, ReadsTheWindowsExitCodeAsSignedAndDescribesItUnsigned) {
    if (!on_windows()) GTEST_SKIP() << "exit codes here are 8 bits";
    // As an unsigned 32-bit number -2 is 4294967296 - 2 = 4294967294, the form in which the
    // description has to show it.
    Finished finished = run_child({"exit", "-2"});
    EXPECT_EQ(finished.status.code, -2);
    EXPECT_THAT(platform::describe(finished.status), HasSubstr("4294967294")) << platform::describe(finished.status);
}

TEST(Spawn, ACrashingChildEndsWithoutWaitingForAnyone) {
    // run() gives up after its deadlines, so a crash that waited for somebody to close a dialog
    // would fail here.
    Finished finished = run_child({"crash"});
    EXPECT_FALSE(finished.status.success());
    if (on_windows()) {
        ASSERT_TRUE(finished.status.code);
        // Error values of this kind have the top bit set: 0xC0000005, an access violation, reads
        // as -1073741819.
        EXPECT_LT(*finished.status.code, 0) << "an NTSTATUS error code, read as signed";
    } else {
        // A signal ended the child, so there is no exit code to report.
        EXPECT_FALSE(finished.status.code);
    }
}

TEST(Spawn, OfAMissingProgramFailsWithTheSystemsReason) {
    std::error_code ec;
    auto request = child_request({});
    request.program = std::string(child_path) + "-missing";
    // The failure has to come from spawn itself, not from a child that starts and then ends
    // because it found no program to run.
    EXPECT_FALSE(platform::Child::spawn(request, ec));
    EXPECT_TRUE(ec);
    EXPECT_FALSE(ec.message().empty());
}

TEST(Environment, ChangesApplyAsThePlatformComparesNames) {
    // The child looks up the three names in this order and prints a line for each, whatever the
    // order in its environment.
    auto request = child_request({"env", "NM_PLATFORM_TEST", "nm_platform_test", "NM_UNICODE"});
    request.environment = {{"NM_PLATFORM_TEST", "upper"},
                           {"nm_platform_test", "lower"},
                           {"NM_UNICODE",
                            "gr\xC3\xBC\xC3\x9F"
                            "e \xE2\x9C\x93"}};
    Finished finished = run(request);
    // Case-blind names make the two spellings one variable, set last to "lower".
    std::string expected = on_windows() ? "NM_PLATFORM_TEST=lower\nnm_platform_test=lower\n"
                                        : "NM_PLATFORM_TEST=upper\nnm_platform_test=lower\n";
    EXPECT_EQ(finished.out, expected +
                                "NM_UNICODE=gr\xC3\xBC\xC3\x9F"
                                "e \xE2\x9C\x93\n");
}

TEST(Environment, RemovalMatchesNamesAsThePlatformDoes) {
    ASSERT_TRUE(platform::get_env("PATH")) << "the test needs an inherited PATH";
    auto request = child_request({"env", "PATH"});
    // Where case counts, "path" is another variable, so its removal must leave the inherited PATH
    // as it was.
    request.environment = {{"path", std::nullopt}};
    Finished finished = run(request);
    EXPECT_EQ(finished.out, on_windows() ? "PATH unset\n" : "PATH=" + *platform::get_env("PATH") + "\n");
}

TEST(Environment, LookupMatchesNamesAsThePlatformDoes) {
    ASSERT_TRUE(platform::get_env("PATH")) << "the test needs an inherited PATH";
    // PATH is known to be set, so two empty results cannot pass for a match: where case counts,
    // "pAtH" must come back different.
    EXPECT_EQ(platform::get_env("pAtH") == platform::get_env("PATH"), on_windows());
}

TEST(Pipes, CarryStandardInputThroughTheChildUnchanged) {
    platform::Child child = start(child_request({"cat"}));
    std::string input;
    // Just over 2 MiB of rising numbers, so a lost or repeated piece shows. Each multiple of 7
    // ends its line with "\r\n", which a translation of newlines would change: "0\r\n1 2 3 4 5 6
    // 7\r\n8 ...".
    for (int i = 0; input.size() < (2u << 20); ++i) input += std::to_string(i) + (i % 7 ? " " : "\r\n");
    platform::PipeEnd in = child.take_stdin();
    std::error_code write_error;
    // The child sends back its input while it is still being fed. Without a second thread the
    // write would block as soon as the pipes in both directions were full.
    std::thread writer([&] {
        in.write_all(input.data(), input.size(), write_error);
        in.close();
    });
    platform::PipeEnd out = child.take_stdout(), err = child.take_stderr();
    std::error_code ec;
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 60s, ec);
    // write_error belongs to the thread until it has ended, so the join has to come before the
    // check.
    writer.join();
    EXPECT_FALSE(write_error) << write_error.message();
    EXPECT_FALSE(ec);
    // A plain comparison with the sizes as message: EXPECT_EQ would print megabytes of text on a
    // failure.
    EXPECT_TRUE(drained.out == input) << "got " << drained.out.size() << " of " << input.size() << " bytes";
    auto status = child.wait(Clock::now() + 60s, ec);
    // Before the ASSERT, which leaves the test and would leave the child running.
    if (!status) child.kill_tree(ec);
    ASSERT_TRUE(status) << "the child did not end within 60 s of its input's end";
    EXPECT_TRUE(status->success());
}

TEST(Pipes, DrainBothReadsTwoBusyStreamsToTheirEnds) {
    const std::size_t size = 3u << 20;  // far beyond what a pipe buffers
    Finished finished = run_child({"flood", std::to_string(size)});
    ASSERT_EQ(finished.out.size(), size);
    ASSERT_EQ(finished.err.size(), size);
    // Samples at the start, the middle and the end. The two patterns are 3 letters apart, so byte
    // 0 is 'a' on one stream and 'd' on the other, and swapped streams would be noticed.
    for (std::size_t i : {std::size_t{0}, size / 2, size - 1}) {
        EXPECT_EQ(finished.out[i], static_cast<char>('a' + (i * 7) % 26));
        EXPECT_EQ(finished.err[i], static_cast<char>('a' + (i * 7 + 3) % 26));
    }
}

TEST(Pipes, DrainBothStopsAtItsDeadline) {
    platform::Child child = start(child_request({"say", "x", "30000"}));
    platform::PipeEnd out = child.take_stdout(), err = child.take_stderr();
    std::error_code ec;
    auto began = Clock::now();
    platform::Drained drained = platform::drain_both(out, err, began + 500ms, ec);
    auto took = Clock::now() - began;
    EXPECT_FALSE(ec);
    EXPECT_TRUE(drained.timed_out);
    // The lower bound allows 10 ms for the coarseness of clocks; the upper one is far below the
    // child's 30 seconds, so waiting for the child's end would fail.
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 10s);
    child.kill_tree(ec);
    child.wait(std::nullopt, ec);
}

// A stream past the limit is read to its end, so its writer ends by itself, and kept by its head and tail.
TEST(Pipes, DrainBothKeepsTheHeadAndTailOfAStreamPastTheLimit) {
    // With a limit of 1048576 the child writes 3145733 bytes to each stream. 524288 are kept from
    // either end, and 2097157 are left out between them.
    const std::size_t limit = 1u << 20;
    const std::size_t total = 3 * limit + 5;
    platform::Child child = start(child_request({"flood", std::to_string(total)}));
    platform::PipeEnd out = child.take_stdout(), err = child.take_stderr();
    std::error_code ec;
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 60s, ec, limit);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(drained.timed_out);
    for (bool is_err : {false, true}) {
        SCOPED_TRACE(is_err ? "stderr" : "stdout");
        const std::string& kept = is_err ? drained.err : drained.out;
        // The cut is set just for a stream that went past the limit; the two streams are counted
        // and cut apart from each other.
        const std::optional<platform::StreamCut>& cut = is_err ? drained.err_cut : drained.out_cut;
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->at, limit / 2);
        EXPECT_EQ(cut->left_out, total - limit);
        ASSERT_EQ(kept.size(), limit);
        // The byte the child wrote at position i of the full stream, before the cut; the 3 is the
        // shift between its two patterns.
        auto expected = [&](std::size_t i) { return static_cast<char>('a' + (i * 7 + (is_err ? 3 : 0)) % 26); };
        EXPECT_EQ(kept.front(), expected(0));
        EXPECT_EQ(kept[limit / 2 - 1], expected(limit / 2 - 1));
        // The first byte of the tail follows the last byte of the head directly in the kept text,
        // but in the stream it stood at 3145733 - 524288 = 2621445.
        EXPECT_EQ(kept[limit / 2], expected(total - limit / 2));
        EXPECT_EQ(kept.back(), expected(total - 1));
    }
    std::optional<platform::ExitStatus> status = child.wait(Clock::now() + 30s, ec);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << platform::describe(*status);
}

// Head and tail bytes come back whole up to the limit and as exactly the first and last halves past it,
// whatever the pieces they came in.
TEST(Pipes, HeadTailBytesKeepTheEnds) {
    const std::size_t limit = 3u << 20;
    // The sizes lie on both sides of the limit: up to the limit itself nothing is cut, one byte
    // more leaves out exactly one, and the last size replaces the kept tail several times over.
    for (std::size_t total : {std::size_t{0}, std::size_t{1}, limit - 1, limit, limit + 1, 5 * limit + 7}) {
        // The largest first piece fills the limit in one append, and for the largest total the
        // next one is longer than the whole limit, so a single piece can overrun the tail.
        for (std::size_t first_piece : {std::size_t{1}, std::size_t{65536}, std::size_t{3} << 20}) {
            SCOPED_TRACE(std::to_string(total) + " bytes, first piece " + std::to_string(first_piece));
            std::string expected;
            platform::HeadTailBytes bytes(limit);
            // Pieces grow by piece * 3 + 1, so from 1 come 4, 13, 40 and so on, and their borders
            // fall at uneven places in the buffers.
            for (std::size_t piece = first_piece; expected.size() < total; piece = piece * 3 + 1) {
                std::string part(std::min(piece, total - expected.size()), static_cast<char>('a' + piece % 26));
                // The capital marks where a piece ends, so bytes shifted across a border show. The
                // part has at least one byte here, since the loop runs only while some are
                // missing.
                part.back() = static_cast<char>('A' + expected.size() % 26);
                bytes.append(part.data(), part.size());
                expected += part;
            }
            std::optional<platform::StreamCut> cut;
            // Sets cut only if something was left out; its absence is how a caller knows that the
            // text is whole.
            std::string kept = bytes.take(cut);
            if (total <= limit) {
                EXPECT_FALSE(cut);
                EXPECT_TRUE(kept == expected);
            } else {
                ASSERT_TRUE(cut);
                EXPECT_EQ(cut->at, limit / 2);
                EXPECT_EQ(cut->left_out, total - limit);
                EXPECT_TRUE(kept == expected.substr(0, limit / 2) + expected.substr(total - limit / 2));
            }
        }
    }
}

// Chunked bytes come back whole and in order, across chunk sizes and from one byte to several chunks.
TEST(Pipes, ChunkedBytesGiveBackWhatWasAppended) {
    // The sizes include no append at all, a single byte, and a step from 4096 to 4097.
    for (std::size_t total :
         {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{4097}, std::size_t{3} << 20}) {
        std::string expected;
        platform::ChunkedBytes bytes;
        for (std::size_t piece = 1; expected.size() < total; piece = piece * 3 + 1) {
            std::string part(std::min(piece, total - expected.size()), static_cast<char>('a' + piece % 26));
            bytes.append(part.data(), part.size());
            expected += part;
        }
        EXPECT_EQ(bytes.size(), total);
        EXPECT_TRUE(bytes.take() == expected) << total;
        // take() empties the object, so it must not report the old size afterwards.
        EXPECT_EQ(bytes.size(), 0u);
    }
}

TEST(Pipes, AWriteToAPipeWithoutReaderFails) {
    std::error_code ec;
    platform::Pipe pipe = platform::make_pipe(ec);
    ASSERT_FALSE(ec) << ec.message();
    // This process holds both ends, so the read end has to be closed here before the write can
    // find no reader.
    pipe.read.close();
    const char text[] = "nobody reads this";
    // On POSIX such a write raises SIGPIPE, which ends a process by default; getting as far as the
    // check shows that it became an error code.
    pipe.write.write_all(text, sizeof text, ec);
    EXPECT_TRUE(ec);
}

TEST(Pipes, AreNotInheritedByChildren) {
    std::error_code ec;
    platform::Pipe pipe = platform::make_pipe(ec);
    ASSERT_FALSE(ec) << ec.message();
    auto request = child_request({"sleep", "20000"});
    // With its own three streams on the null device, the child could hold a pipe only through an
    // inherited copy.
    request.stdin_mode = request.stdout_mode = request.stderr_mode = platform::Stdio::null;
    platform::Child child = start(request);
    // With our write end closed, the read end sees its end at once, unless the child holds a copy.
    pipe.write.close();
    // drain_both takes two ends; an empty one stands for a stream that has already ended.
    platform::PipeEnd none;
    platform::Drained drained = platform::drain_both(pipe.read, none, Clock::now() + 5s, ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(drained.timed_out) << "the child inherited the pipe";
    child.kill_tree(ec);
    child.wait(std::nullopt, ec);
}

TEST(Stdio, NullGivesEndOfInputAndSwallowsOutput) {
    auto request = child_request({"cat"});
    // cat ends when its input ends, so a clean exit shows that the null device gave an end of
    // input. run() still takes and closes the child's input, which must work without a pipe behind
    // it.
    request.stdin_mode = platform::Stdio::null;
    Finished finished = run(request);
    EXPECT_TRUE(finished.status.success());
    EXPECT_EQ(finished.out, "");

    // A new request, so the input mode set above does not carry over.
    request = child_request({"flood", "100000"});
    request.stdout_mode = platform::Stdio::null;
    finished = run(request);
    EXPECT_TRUE(finished.status.success());
    EXPECT_EQ(finished.out, "");
    // The other stream still arrives in full: sending one to the null device must not touch its
    // neighbour.
    EXPECT_EQ(finished.err.size(), 100000u);
}

TEST(Lifetime, WaitsAndStatusQueriesSeeARunningChild) {
    platform::Child child = start(child_request({"sleep", "30000"}));
    std::error_code ec;
    // A child that is still running gives an empty status with no error, so callers must look at
    // ec to tell it from a failed query.
    EXPECT_FALSE(child.try_wait(ec));
    EXPECT_FALSE(ec);
    auto began = Clock::now();
    EXPECT_FALSE(child.wait(began + 300ms, ec));
    EXPECT_FALSE(ec);
    EXPECT_GE(Clock::now() - began, 290ms);
    // With the deadline already behind it, the wait has to answer without blocking.
    EXPECT_FALSE(child.wait(began, ec)) << "a passed deadline";
    child.kill(ec);
    EXPECT_FALSE(ec) << ec.message();
    auto status = child.wait(std::nullopt, ec);
    ASSERT_TRUE(status);
    if (on_windows()) {
        EXPECT_EQ(status->code, 1) << "forced termination ends with exit code 1";
    } else {
        // Ended by a signal, so there is no exit code.
        EXPECT_FALSE(status->code);
    }
    child.kill(ec);
    EXPECT_FALSE(ec) << "an ended child counts as ended";
    // On POSIX an ended process can be collected only once, so a later query has to answer from
    // the status kept by the first wait.
    EXPECT_EQ(child.try_wait(ec)->raw, status->raw);
}

TEST(Lifetime, KillTreeEndsWhatTheChildStarted) {
    platform::Child child = start(child_request({"grandchild", "30000"}));
    platform::PipeEnd out = child.take_stdout(), err = child.take_stderr();
    // Read first, so that the grandchild is running when the kill comes; an earlier kill could end
    // the child before it had started anything, and the test would prove nothing.
    ASSERT_EQ(read_until(out, "started\n"), "started\n");
    std::error_code ec;
    child.kill_tree(ec);
    EXPECT_FALSE(ec) << ec.message();
    // The grandchild holds the same output pipes; they end only when it has ended too.
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 10s, ec);
    EXPECT_FALSE(drained.timed_out) << "the grandchild outlived kill_tree";
    child.wait(std::nullopt, ec);
}

// Windows: the tools a process started end with it, however it ends (here forcibly, as a CI runner's cancel
// or a crash ends the suite), since the system closes its job handles and each job ends what runs in it.
// POSIX leaves them to the end of the run (kill_all_children), which a forced end never reaches.
TEST(Lifetime, ToolsEndWhenTheProcessThatStartedThemIsKilled) {
    if (!on_windows()) GTEST_SKIP() << "the jobs of Windows";
    platform::Child child = start(child_request({"spawner", "30000"}));
    platform::PipeEnd out = child.take_stdout(), err = child.take_stderr();
    ASSERT_EQ(read_until(out, "started\n"), "started\n");
    std::error_code ec;
    child.kill(ec);  // the process alone, not its job
    EXPECT_FALSE(ec) << ec.message();
    // The tool holds the same output pipes: they end only when it has ended too.
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 20s, ec);
    EXPECT_FALSE(drained.timed_out) << "the tool outlived the process that started it";
    child.wait(std::nullopt, ec);
}

#ifdef SUITE_ON_FAKE_PATH
// Windows: a suite ended outright (TerminateProcess, as `taskkill /F` or a crash ends it) runs nothing of its
// own, yet leaves no home: its watcher removes them once nothing holds them any more. Here the test itself
// holds a file in one of them for a while, as a tool being ended would, and the suite's output must still end
// with the suite.
TEST(Lifetime, HomesGoWhenTheSuiteIsKilled) {
    std::error_code ec;
    const std::filesystem::path tmp = platform::system_temp_directory(ec) / "killed_suite";
    ASSERT_FALSE(ec) << ec.message();
    std::filesystem::remove_all(tmp, ec);
    ASSERT_TRUE(std::filesystem::create_directory(tmp, ec)) << ec.message();
    auto homes = [&] {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) found.push_back(entry.path());
        return found;
    };
    platform::SpawnRequest request;
    request.program = SUITE_ON_FAKE_PATH;
    request.arguments = {"--test-threads", "2"};
    request.environment = {{"FAKE_MIVO_MODE", "hang"}, {"TMP", tmp.string()}, {"TEMP", tmp.string()}};
    request.stdin_mode = platform::Stdio::null;
    platform::Child suite = start(request);
    platform::PipeEnd out = suite.take_stdout(), err = suite.take_stderr();
    ASSERT_TRUE(test_support::wait_until("a hanging check's home", [&] { return !homes().empty(); }));
    const std::wstring held = (homes().front() / "held").wstring();
    HANDLE file = ::CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << ::GetLastError();
    suite.kill(ec);  // the process alone, not its job
    EXPECT_FALSE(ec) << ec.message();
    platform::Drained drained = platform::drain_both(out, err, Clock::now() + 20s, ec);
    EXPECT_FALSE(drained.timed_out) << "the suite's output stayed open after it was killed";
    ::CloseHandle(file);
    EXPECT_TRUE(test_support::wait_until("the killed suite's homes to be removed", [&] { return homes().empty(); }))
        << homes().size() << " left, the first " << (homes().empty() ? "" : homes().front().string());
    suite.wait(std::nullopt, ec);
    std::filesystem::remove_all(tmp, ec);
}

// The watcher's variable set by hand names a pipe the suite never wrote to: the program then runs no check,
// and must not end as a run that passed.
TEST(Lifetime, AWatcherStartedByHandNeverEndsAsAPass) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0)) << ::GetLastError();
    ::CloseHandle(write);
    const std::wstring value = std::to_wstring(reinterpret_cast<std::uintptr_t>(read));
    ::SetEnvironmentVariableW(L"NATIVE_MIVO_WATCHER_PIPE", value.c_str());
    std::wstring command_line = L"\"" + std::filesystem::path(SUITE_ON_FAKE_PATH).wstring() + L"\" --list";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    BOOL started =
        ::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    DWORD error = ::GetLastError();
    ::SetEnvironmentVariableW(L"NATIVE_MIVO_WATCHER_PIPE", nullptr);
    ::CloseHandle(read);
    ASSERT_TRUE(started) << error;
    ASSERT_EQ(::WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
    DWORD status = 0;
    ::GetExitCodeProcess(info.hProcess, &status);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    EXPECT_NE(status, 0u);
}
#endif

TEST(Lifetime, ReleasingAChildDoesNotEndIt) {
    platform::PipeEnd out;
    {
        platform::Child child = start(child_request({"sleep-say", "300", "still here"}));
        // Taken out of the child so that the pipe outlives it. The Child object goes at the end of
        // this block, while the process is still in its sleep, and the text can arrive only if the
        // process lives on.
        out = child.take_stdout();
    }
    std::error_code ec;
    platform::PipeEnd none;
    platform::Drained drained = platform::drain_both(out, none, Clock::now() + 30s, ec);
    EXPECT_EQ(drained.out, "still here");
}

TEST(TempDir, CreatesPrivateDirectoriesAndTellsATakenName) {
    std::error_code ec;
    std::filesystem::path base = platform::system_temp_directory(ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(base.is_absolute()) << base.string();
    EXPECT_TRUE(std::filesystem::is_directory(base)) << base.string();
    std::uint64_t random = platform::secure_random_u64(ec);
    ASSERT_FALSE(ec);
    // Two equal draws of 64 bits are so unlikely that a match means the source repeats itself.
    EXPECT_NE(random, platform::secure_random_u64(ec));
    std::filesystem::path dir = base / ("native_mivo_platform_test_" + std::to_string(random));
    platform::create_private_directory(dir, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    // The creator can use it.
    EXPECT_TRUE(std::filesystem::create_directory(dir / "inner", ec)) << ec.message();
    // The same name again must fail as taken, which is the answer that lets a caller try another
    // name.
    platform::create_private_directory(dir, ec);
    EXPECT_TRUE(platform::name_taken(ec)) << ec.message();
    std::filesystem::remove_all(dir, ec);
    platform::create_private_directory(base / "no_such_parent_dir_xyz" / "child", ec);
    EXPECT_TRUE(ec);
    // A missing parent must not look like a taken name: a loop that tries new names would go on
    // without a chance of success.
    EXPECT_FALSE(platform::name_taken(ec)) << ec.message();
}

#ifdef _WIN32
// TMP set for the scope, then restored.
class ScopedTmp {
public:
    explicit ScopedTmp(const std::wstring& value) {
        wchar_t old[32768];
        DWORD length = ::GetEnvironmentVariableW(L"TMP", old, 32768);
        // The call returns 0 for a variable that is not set, and the size needed when the buffer
        // is too small; in both cases nothing is saved.
        if (length > 0 && length < 32768) saved_ = std::wstring(old, length);
        ::SetEnvironmentVariableW(L"TMP", value.c_str());
    }
    // A null value removes the variable, so a TMP that was not set before is not set afterwards.
    ~ScopedTmp() { ::SetEnvironmentVariableW(L"TMP", saved_ ? saved_->c_str() : nullptr); }

private:
    std::optional<std::wstring> saved_;
};

TEST(TempDir, AnExtendedOrUncTemporaryDirectoryIsKeptAsItIs) {
    // A closing backslash is dropped, except from a drive's root: "C:" without it would mean the
    // current directory of that drive.
    const struct {
        std::wstring tmp, expected;
    } cases[] = {
        {L"\\\\?\\C:\\windows\\temp\\", L"\\\\?\\C:\\windows\\temp"},
        {L"\\\\localhost\\C$\\Temp", L"\\\\localhost\\C$\\Temp"},
        {L"\\\\server\\share\\t\u00E9mp\\", L"\\\\server\\share\\t\u00E9mp"},
        {L"C:\\", L"C:\\"},
    };
    // Whether each is there or not (a server that does not answer), it is the path named, as the system
    // would read it.
    for (const auto& c : cases) {
        // Set anew for each case and put back before the next, so the cases cannot affect one
        // another.
        ScopedTmp tmp(c.tmp);
        std::error_code ec;
        std::filesystem::path dir = platform::system_temp_directory(ec);
        EXPECT_EQ(dir.native(), c.expected);
    }
    // A relative one is made absolute against the current directory; one that is not there is an error that
    // still names it.
    ScopedTmp tmp(L"relative-tmp");
    std::error_code ec;
    std::filesystem::path dir = platform::system_temp_directory(ec);
    EXPECT_TRUE(ec) << "relative-tmp is not there";
    wchar_t current[MAX_PATH];
    DWORD length = ::GetCurrentDirectoryW(MAX_PATH, current);
    std::wstring expected(current, length);
    if (!expected.ends_with(L'\\')) expected += L'\\';
    EXPECT_EQ(dir.native(), expected + L"relative-tmp");
}

// Past the 260 characters GetTempPathW stops at (it fails with "File name is too long"), as it is given, the
// variable it came from named; an empty TMP counts as unset.
TEST(TempDir, ALongTemporaryDirectoryIsReadWhole) {
    std::error_code ec;
    // Read before TMP is changed: the long path is built on it, and the cleanup at the end starts
    // from it.
    std::filesystem::path base = platform::system_temp_directory(ec);
    ASSERT_FALSE(ec) << ec.message();
    std::wstring long_dir = base.native();
    while (long_dir.size() < 300) long_dir += L"\\" + std::wstring(50, L'l');
    std::error_code made;
    // A temporary directory that is not there is an error, so the long one has to be made first.
    // From a base of 40 characters, six names of 50 with their separators give 346.
    platform::make_directories(long_dir, made);
    ASSERT_FALSE(made) << made.message();
    {
        // Given with a closing backslash and expected back without it. The inner block restores
        // TMP before the next part sets it again.
        ScopedTmp tmp(long_dir + L"\\");
        std::filesystem::path dir = platform::system_temp_directory(ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(dir.native(), long_dir);
        EXPECT_EQ(platform::temp_directory_variable(), "TMP");
    }
    {
        ScopedTmp tmp(L"");
        EXPECT_NE(platform::temp_directory_variable(), "TMP");
    }
    // The first of the added directories; its removal takes the others below it and leaves the
    // system's own directory alone.
    platform::remove_tree(base / std::wstring(50, L'l'), made);
}

// On a Windows in another language the system's texts are not ASCII ("Accès refusé"); they reach the report in
// UTF-8, not in the ANSI code page. NATIVE_MIVO_TESTING_LOCALISED_ERRORS says that the run is in such a language.
TEST(ErrorText, IsTheSystemsOwnTextInUtf8) {
    std::error_code ec;
    std::error_code ignored;
    std::filesystem::path base = platform::system_temp_directory(ignored);
    platform::write_file(base, "x", ec);  // a directory cannot be written as a file: access denied
    // The comparison below uses the text for this one code, so with another error the test cannot
    // go on.
    ASSERT_EQ(ec.value(), ERROR_ACCESS_DENIED) << ec.message();
    std::string text = ec.message();
    wchar_t* system = nullptr;
    // The expected text comes straight from the system, in the language it would choose itself.
    // The call allocates the buffer, which has to be given back with LocalFree.
    DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<wchar_t*>(&system), 0, nullptr);
    ASSERT_GT(length, 0u);
    // wchar_t has 16 bits on Windows, so the text can be copied unit by unit.
    std::u16string wide(system, system + length);
    ::LocalFree(system);
    while (!wide.empty() && (wide.back() == u'\n' || wide.back() == u'\r' || wide.back() == u' ')) wide.pop_back();
    // The system's text ends like "Access is denied.\r\n", while the message is expected without
    // the line end and without one full stop.
    if (!wide.empty() && wide.back() == u'.') wide.pop_back();
    // This conversion refuses bytes that are not valid UTF-8, as a text in the ANSI code page
    // would usually be.
    EXPECT_TRUE(platform::windows_text::utf8_to_utf16(text)) << "not UTF-8: " << text;
    EXPECT_EQ(text, platform::windows_text::utf16_to_utf8_lossy(wide));
    // On an English system the text is plain ASCII and would pass in either encoding, so a run
    // that claims another language must show at least one byte outside it.
    if (platform::get_env("NATIVE_MIVO_TESTING_LOCALISED_ERRORS")) {
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            << "the run was meant to show a text outside ASCII: " << text;
    }
    EXPECT_TRUE(ec == std::errc::permission_denied) << "the error condition stays the system's";
}
#endif

}  // namespace
