// The promises of the store tried as an attacker would: a send killed at each of its steps, a cleanup racing
// a live poll, a poll's claims seen from outside its pid namespace, a commune entry written while a download
// runs, names and directories that the store did not make. Races are made deterministic with the tool's own
// test points (it pauses where told until the test releases it) or a lock the test holds.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#ifndef _WIN32
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo_test {
namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::size_t count_prefixed(const fs::path& dir, const std::string& prefix) {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0) ++count;
    return count;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A perch whose owner is gone (pid 999999): exactly what cleanup-session looks at.
void lay_abandoned_perch(const TempHome& home, const std::string& id) {
    home.lay_perch(
        id,
        R"({"mivo_id":")" + id +
            R"(","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"","state":"listener"})",
        true);
}

// ---- durable before acknowledged ---------------------------------------------------------------------------

TEST(MivoPromises, ASendKilledAtAnyStepLeavesItsMessageWholeOrAbsentAndWholeOnceAcknowledged) {
    struct Step {
        const char* point;  // where the sender dies; "" for a send that completes
        bool must_be_there;
    };
    const std::vector<Step> steps = {
        {"send-chunk", false},    // the first 64 KiB of the body written
        {"send-written", false},  // all of it written, not yet synced
        {"send-synced", false},   // synced, not yet under its name
        {"send-renamed", true},   // under its name, the directory not yet synced, nothing said
        {"", true},               // acknowledged
    };
    const std::string body = std::string(200 * 1024, 'w') + "\n";
    for (const Step& step : steps) {
        SCOPED_TRACE(*step.point ? step.point : "acknowledged");
        TempHome home;
        ASSERT_EQ(run_tool(home, {"setup", "p"}).code, 0);
        ToolRun victim =
            run_tool(home, {"send", "p", "victim"}, {.input = body, .env = {{"NATIVE_MIVO_FAULT_AT", step.point}}});
        if (*step.point) {
            EXPECT_NE(victim.code, 0);
            EXPECT_FALSE(contains(victim.err, "SENT:")) << victim.err;
        } else {
            EXPECT_EQ(victim.code, 0) << victim.err;
            EXPECT_TRUE(contains(victim.err, "SENT:p")) << victim.err;
        }
        // The next command on the perch clears what the dead sender left; then everything queued comes out.
        ASSERT_EQ(run_tool(home, {"send", "p", "after"}, {.input = "after\n"}).code, 0);
        EXPECT_EQ(count_prefixed(home.perch("p"), ".tmp-"), 0u) << "a dead sender's file was left behind";
        ToolRun poll = run_tool(home, {"poll", "p", "--once"});
        EXPECT_EQ(poll.code, 0) << poll.err;
        const std::string whole = framed("victim", body) + framed("after", "after\n");
        if (step.must_be_there) EXPECT_TRUE(poll.out == whole) << poll.out.size() << " bytes: " << poll.err;
        else EXPECT_TRUE(poll.out == whole || poll.out == framed("after", "after\n")) << poll.out.size() << " bytes";
        EXPECT_EQ(count_visible(home.perch("p") / "inbox"), 0u);
    }
}

// ---- a cleanup racing a live poll ------------------------------------------------------------------------

// The cleanup finds the perch idle; two messages arrive and a poll claims the first and is between printing it and removing its
// claim; the cleanup takes the perch aside, and `setup` makes it anew under the same name. Whether the cleanup
// then goes on, or is killed and the next cleanup restores what it left, the poll's claim stays the poll's:
// every message comes out once.
TEST(MivoPromises, ACleanupRacingALivePollNeverHandsItsClaimsOverAgain) {
    for (bool cleanup_killed : {false, true}) {
        SCOPED_TRACE(cleanup_killed ? "restored by the next cleanup" : "the cleanup's own fallback");
        TempHome home;
        lay_abandoned_perch(home, "t");
        PausePoints pauses(home, "cleanup-checked,cleanup-aside");
        Background cleanup(home, {"cleanup-session"}, std::nullopt, pauses.env());
        ASSERT_TRUE(cleanup.wait_for_err("PAUSED:cleanup-checked", 10s)) << cleanup.err();
        ASSERT_EQ(run_tool(home, {"send", "t", "sndr"}, {.input = "first\n"}).code, 0);
        ASSERT_EQ(run_tool(home, {"send", "t", "sndr"}, {.input = "second\n"}).code, 0);

        PausePoints poll_pauses(home, "poll-printed");
        Background poll(home, {"poll", "t"}, std::nullopt, poll_pauses.env());
        ASSERT_TRUE(poll.wait_for_err("PAUSED:poll-printed", 10s)) << poll.err();
        ASSERT_TRUE(poll.wait_for_out(framed("sndr", "first\n"), 10s));

        pauses.release("cleanup-checked");
        ASSERT_TRUE(cleanup.wait_for_err("PAUSED:cleanup-aside", 10s)) << cleanup.err();
        ASSERT_EQ(run_tool(home, {"setup", "t"}).code, 0);
        if (cleanup_killed) {
            cleanup.kill();
            cleanup.wait_exit(10s);
            ToolRun next = run_tool(home, {"cleanup-session"});
            EXPECT_EQ(next.code, 0) << next.err;
        } else {
            pauses.release("cleanup-aside");
            EXPECT_EQ(cleanup.wait_exit(10s), 0) << cleanup.err();
            EXPECT_FALSE(contains(cleanup.err(), "REMOVED:t")) << cleanup.err();
        }

        poll_pauses.release("poll-printed");
        ASSERT_TRUE(poll.wait_for_out(framed("sndr", "second\n"), 10s)) << poll.out() << poll.err();
        ASSERT_EQ(run_tool(home, {"stop", "t"}).code, 0);
        EXPECT_EQ(poll.wait_exit(10s), 0) << poll.err();
        EXPECT_EQ(poll.out(), framed("sndr", "first\n") + framed("sndr", "second\n"));
        EXPECT_EQ(count_visible(home.perch("t") / "inbox"), 0u) << "a handed-over message was queued again";
        EXPECT_EQ(count_visible(home.perch("t") / "claimed"), 0u);
    }
}

// ---- liveness by lock ------------------------------------------------------------------------------------

#ifndef _WIN32
// A poll in another pid namespace: the pid in its lock file means nothing here (999999 is gone), but it holds
// its lock, so its claim is its own. Once the lock is free (the poll died), a running poll takes the claim
// back on its own beat, however steadily other messages keep waking it.
TEST(MivoPromises, AClaimIsAnothersExactlyWhileItsOwnerHoldsItsLock) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "p"}).code, 0);
    ASSERT_EQ(run_tool(home, {"send", "p", "held"}, {.input = "claimed elsewhere\n"}).code, 0);
    const std::string token = "0123456789abcdef0123456789abcdef";
    fs::path claimed = home.perch("p") / "claimed";
    fs::create_directories(claimed);
    for (const auto& entry : fs::directory_iterator(home.perch("p") / "inbox"))
        fs::rename(entry.path(), claimed / (entry.path().filename().string() + "~" + token));
    fs::path live = claimed / (".live-" + token);
    std::ofstream(live) << "999999\n";
    int lock = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);

    // A poll starting up settles what dead polls left: this claim is not among it.
    ASSERT_EQ(run_tool(home, {"send", "p", "other"}, {.input = "free\n"}).code, 0);
    ToolRun once = run_tool(home, {"poll", "p", "--once"});
    EXPECT_EQ(once.out, framed("other", "free\n"));
    EXPECT_EQ(count_visible(claimed), 1u);

    Background poll(home, {"poll", "p"});
    ASSERT_TRUE(poll.wait_for_err("WAITING:p", 10s)) << poll.err();
    ::close(lock);  // the owner dies

    std::atomic<bool> done{false};
    std::thread traffic([&] {
        for (int i = 0; !done; ++i) run_tool(home, {"send", "p", "traffic"}, {.input = "tick\n"});
    });
    bool returned = poll.wait_for_out(framed("held", "claimed elsewhere\n"), 20s);
    done = true;
    traffic.join();
    EXPECT_TRUE(returned) << "a dead owner's claim stayed out of reach while messages kept coming";
    ASSERT_EQ(run_tool(home, {"stop", "p"}).code, 0);
    poll.wait_exit(10s);
    EXPECT_FALSE(fs::exists(live));
}
#endif

// ---- the commune cursor ----------------------------------------------------------------------------------

// An entry still being written when a download runs must not be passed over by the download's cursor.
TEST(MivoPromises, ACommuneEntryWrittenDuringADownloadIsShownByTheNext) {
    TempHome home;
    for (const char* id : {"reader", "slow", "quick"}) ASSERT_EQ(run_tool(home, {"setup", id}).code, 0);
    PausePoints pauses(home, "send-synced");
    Background slow(home, {"live", "commune", "slow"}, std::nullopt, pauses.env());
    ASSERT_TRUE(slow.wait_for_err("PAUSED:send-synced", 10s)) << slow.err();
    ASSERT_EQ(run_tool(home, {"live", "commune", "quick"}, {.input = "quick\n"}).code, 0);

    ToolRun first = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_TRUE(contains(first.err, "DOWNLOADED:reader (1 new commune entries)")) << first.err;
    EXPECT_TRUE(contains(first.out, "__COMMUNE__:quick\n")) << first.out;

    pauses.release("send-synced");
    EXPECT_EQ(slow.wait_exit(10s), 0) << slow.err();
    EXPECT_TRUE(contains(slow.err(), "COMMUNED:slow")) << slow.err();
    ToolRun second = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_TRUE(contains(second.err, "DOWNLOADED:reader (1 new commune entries)")) << second.err;
    EXPECT_TRUE(contains(second.out, "__COMMUNE__:slow\n")) << second.out;
}

// An entry cut short is never shown, and never stands in the way of the entries after it.
TEST(MivoPromises, ACommuneEntryCutShortIsSkippedAndTheRestShown) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "reader"}).code, 0);
    ASSERT_EQ(run_tool(home, {"live", "commune", "reader"}, {.input = "before\n"}).code, 0);
    std::string whole = stored_message("mallory", "cut short\n");
    std::ofstream(home.ulm() / "commune" / "09999999999999999999-0000000001-00000000.msg", std::ios::binary)
        << whole.substr(0, whole.size() - 3);
    ToolRun shown = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_EQ(shown.code, 0) << shown.err;
    EXPECT_EQ(shown.out, "__COMMUNE__:reader\nbefore\n");
    EXPECT_TRUE(contains(shown.err, "DOWNLOADED:reader (1 new commune entries)")) << shown.err;
    ASSERT_EQ(run_tool(home, {"live", "commune", "reader"}, {.input = "after\n"}).code, 0);
    ToolRun next = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_EQ(next.out, "__COMMUNE__:reader\nafter\n");
}

// ---- names the store did not make ------------------------------------------------------------------------

TEST(MivoPromises, PerchIdsBeginningWithADotAreRefused) {
    const std::vector<std::vector<std::string>> commands = {
        {"setup", ".lock"},      {"setup", ".aside-t-1-0"}, {"poll", ".x", "--setup", "--once"},
        {"send", ".lock", "ok"}, {"send", "ok", ".x"},      {"stop", ".lock"},
        {"reboot", ".hidden"},   {"live", "commune", ".x"},
    };
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "ok"}).code, 0);
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        ToolRun run = run_tool(home, args, {.input = "x\n"});
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_TRUE(contains(run.err, "cannot begin with '.'")) << run.err;
    }
    // Nothing of the store was taken for a perch: sending still works.
    ToolRun sent = run_tool(home, {"send", "ok", "peer"}, {.input = "still fine\n"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    EXPECT_EQ(run_tool(home, {"poll", "ok", "--once"}).out, framed("peer", "still fine\n"));
}

// ---- honest reports ----------------------------------------------------------------------------------------

// `reply` answers only perches that wrote to us: a send whose sender cannot be noted is no send at all.
TEST(MivoPromises, ASendThatCannotNoteItsSenderIsNotAcknowledged) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "p"}).code, 0);
    fs::remove_all(home.perch("p") / "senders");
    std::ofstream(home.perch("p") / "senders").flush();  // as a full inode table refuses the note
    ToolRun sent = run_tool(home, {"send", "p", "writer"}, {.input = "hello\n"});
    EXPECT_EQ(sent.code, 1) << sent.err;
    EXPECT_FALSE(contains(sent.err, "SENT:")) << sent.err;
    EXPECT_EQ(count_visible(home.perch("p") / "inbox"), 0u);
}

// A perch the cleanup could not remove is neither reported as removed nor lost: it stays under its name,
// whole, and still takes and hands over messages.
TEST(MivoPromises, ACleanupThatCannotRemoveAPerchSaysSoOnStandardErrorAndKeepsIt) {
    TempHome home;
    lay_abandoned_perch(home, "t");
    const std::string record = read_file(home.perch("t") / "info.json");
    ToolRun cleanup = run_tool(home, {"cleanup-session"}, {.env = {{"NATIVE_MIVO_FAIL_AT", "cleanup-remove"}}});
    EXPECT_EQ(cleanup.code, 0) << cleanup.err;
    EXPECT_FALSE(contains(cleanup.err + cleanup.out, "REMOVED:")) << cleanup.err;
    EXPECT_TRUE(contains(cleanup.err, "perch 't' could not be removed in full")) << cleanup.err;
    EXPECT_TRUE(contains(cleanup.err, "CLEANED:0")) << cleanup.err;
    EXPECT_EQ(cleanup.out, "");
    EXPECT_EQ(count_prefixed(home.ulm() / "mivoery", ".aside-"), 0u) << "the perch was left taken aside";
    EXPECT_EQ(read_file(home.perch("t") / "info.json"), record);
    ToolRun sent = run_tool(home, {"send", "t", "later"}, {.input = "still here\n"});
    EXPECT_EQ(sent.code, 0) << sent.err;
    ToolRun poll = run_tool(home, {"poll", "t", "--once"});
    EXPECT_EQ(poll.code, 0) << poll.err;
    EXPECT_EQ(poll.out, framed("later", "still here\n"));
}

// A disk with no free blocks: every write into a file fails. An offline perch brought back by any of the
// commands that register it keeps the record it had, and every queued message comes out.
TEST(MivoPromises, OnAFullDiskAnOfflinePerchIsStillDrainedAndKeepsItsRecord) {
    const std::vector<std::vector<std::string>> commands = {
        {"setup", "p"},
        {"reboot", "p"},
        {"poll", "p", "--setup", "--once"},
    };
    const RunOptions full{.env = {{"NATIVE_MIVO_FAIL_AT", "no-space"}}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        TempHome home;
        ASSERT_EQ(run_tool(home, {"setup", "p"}).code, 0);
        ASSERT_EQ(run_tool(home, {"send", "p", "a"}, {.input = "first\n"}).code, 0);
        ASSERT_EQ(run_tool(home, {"send", "p", "b"}, {.input = "second\n"}).code, 0);
        ASSERT_EQ(run_tool(home, {"stop", "p"}).code, 0);
        ASSERT_FALSE(fs::exists(home.perch("p") / "ready"));
        const std::string record = read_file(home.perch("p") / "info.json");

        ToolRun registered = run_tool(home, args, full);
        EXPECT_EQ(registered.code, 0) << registered.err;
        EXPECT_TRUE(contains(registered.err, "the record of perch 'p' was kept as it was")) << registered.err;
        std::string out = registered.out;
        if (args[0] != "poll") {
            ToolRun poll = run_tool(home, {"poll", "p", "--once"}, full);
            EXPECT_EQ(poll.code, 0) << poll.err;
            out = poll.out;
        }
        EXPECT_EQ(out, framed("a", "first\n") + framed("b", "second\n"));
        EXPECT_EQ(read_file(home.perch("p") / "info.json"), record);
        EXPECT_EQ(count_visible(home.perch("p") / "inbox"), 0u);
        EXPECT_EQ(count_visible(home.perch("p") / "claimed"), 0u);
    }
}

#ifndef _WIN32
// Whoever gives up waiting for the store's lock says which file it waited for and who held it last, so the
// user can find the stuck process. The test holds the lock as a cleanup would, its own pid written in it.
TEST(MivoPromises, AWaitForTheStoreLockThatGivesUpNamesTheLockAndItsHolder) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* not_said;  // what a command that got the lock would have said
    };
    const std::vector<Case> cases = {
        {{"send", "t", "w"}, 1, "SENT:"},      // a sender waits to rename its message in
        {{"cleanup-session"}, 0, "REMOVED:"},  // a cleanup waits to take an idle perch aside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempHome home;
        lay_abandoned_perch(home, "t");
        const fs::path lock_path = home.ulm() / "mivoery" / ".lock";
        std::ofstream(lock_path) << static_cast<long>(::getpid()) << "\n";
        int lock = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0) << std::strerror(errno);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);
        ToolRun run = run_tool(home, c.args, {.input = "x\n", .env = {{"NATIVE_MIVO_LOCK_WAIT_MS", "200"}}});
        ::close(lock);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_TRUE(contains(run.err, "waiting for the lock " + lock_path.string())) << run.err;
        EXPECT_TRUE(contains(
            run.err, "(last taken exclusively by process " + std::to_string(static_cast<long>(::getpid())) + ")"))
            << run.err;
        EXPECT_FALSE(contains(run.err, c.not_said)) << run.err;
        EXPECT_TRUE(fs::exists(home.perch("t") / "info.json"));
    }
}
#endif

// ---- directories others may write ----------------------------------------------------------------------

#ifndef _WIN32
TEST(MivoPromises, StoreDirectoriesWritableByOthersAreRefusedByName) {
    const std::vector<std::pair<const char*, mode_t>> cases = {
        {"mivoery", 0777},
        {"mivoery", 0770},
        {"mivoery/p", 0757},
        {"mivoery/p/inbox", 0733},
    };
    for (const auto& [dir, mode] : cases) {
        SCOPED_TRACE(std::string(dir) + " " + std::to_string(mode));
        TempHome home;
        ASSERT_EQ(run_tool(home, {"setup", "p"}).code, 0);
        fs::path path = home.ulm() / dir;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"send", "p", "w"}, std::vector<std::string>{"poll", "p", "--once"}}) {
            ToolRun run = run_tool(home, args, {.input = "x\n"});
            EXPECT_EQ(run.code, 1) << args[0] << ": " << run.err;
            EXPECT_TRUE(contains(run.err, path.string())) << run.err;
            EXPECT_TRUE(contains(run.err, "writable by group or others")) << run.err;
            EXPECT_FALSE(contains(run.err, "SENT:")) << run.err;
        }
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
        EXPECT_EQ(run_tool(home, {"send", "p", "w"}, {.input = "x\n"}).code, 0);
    }
}
#endif

}  // namespace
}  // namespace mivo_test
