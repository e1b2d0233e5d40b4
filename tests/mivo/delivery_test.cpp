// Messages from sender to poll: spooled while nobody polls, woken polls, deferred sends, many senders and
// two polls at once, a poll that dies, and bodies of arbitrary bytes.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

namespace mivo_test {
namespace {

// Runs the tool as separate processes and checks that what goes in through deliver or send comes
// out of poll. Each test builds its own TempHome, so no store is shared between tests. A perch has
// to exist first, through setup or poll --setup, and a test with a background poll waits for its
// WAITING line before it sends or stops anything. Output is mostly compared whole with framed();
// where two polls split the messages unpredictably, messages_in takes the frames apart instead.
bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Splits poll output into (sender, body) pairs; bodies here are single lines.
std::vector<std::pair<std::string, std::string>> messages_in(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> result;
    std::size_t pos = 0;
    const std::string marker = "__REPLY_TO__:";
    while (pos < out.size()) {
        std::size_t header_end = out.find('\n', pos);
        // Without the npos check, header_end + 1 would wrap to 0 and the search would start again
        // at the beginning of the output.
        std::size_t body_end = header_end == std::string::npos ? std::string::npos : out.find('\n', header_end + 1);
        // Stops at a frame whose body line has not ended yet, so a caller reading a poll that is
        // still printing counts a message only once it is whole. Text that does not start with the
        // marker ends the parse too.
        if (body_end == std::string::npos || out.compare(pos, marker.size(), marker) != 0) break;
        // For "__REPLY_TO__:sender2\nhi\n" the marker is 13 long, header_end is 20 and body_end is
        // 23, which gives "sender2" (7 characters from 13) and "hi" (2 from 21). The body comes
        // back without its newline.
        result.emplace_back(out.substr(pos + marker.size(), header_end - pos - marker.size()),
                            out.substr(header_end + 1, body_end - header_end - 1));
        pos = body_end + 1;
    }
    return result;
}

TEST(MivoDelivery, SpooledMessagesWaitForTheNextPollInOrder) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "spooltest"}).code, 0);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        std::string body = "spooled message " + std::to_string(i) + "\n";
        ToolRun sent = run_tool(home, {"deliver", "spooltest", "sender2"}, {.input = body});
        ASSERT_EQ(sent.code, 0) << sent.err;
        // Each deliver has exited before the next starts, so the order of sending is fixed and
        // comparing the whole output checks the order as well.
        expected += framed("sender2", body);
    }
    ToolRun poll = run_tool(home, {"poll", "spooltest", "--once"});
    EXPECT_EQ(poll.code, 0);
    EXPECT_EQ(poll.out, expected);
    // Handed over means gone: nothing is printed twice.
    ASSERT_EQ(run_tool(home, {"deliver", "spooltest", "sender2"}, {.input = "next\n"}).code, 0);
    EXPECT_EQ(run_tool(home, {"poll", "spooltest", "--once"}).out, framed("sender2", "next\n"));
}

TEST(MivoDelivery, PollWithSetupReceivesADeliveryMadeWhileItWaits) {
    TempHome home;
    Background poll(home, {"poll", "p2ptest", "--setup", "--once"});
    // The poll creates the perch itself here, so a delivery made before this line appears might
    // find no perch.
    ASSERT_TRUE(poll.wait_for_err("WAITING:p2ptest", 10s)) << poll.err();
    ToolRun sent = run_tool(home, {"deliver", "p2ptest", "sender"}, {.input = "hello via tcp\n"});
    EXPECT_TRUE(contains(sent.err, "SENT:p2ptest")) << sent.err;
    EXPECT_EQ(poll.wait_exit(10s), 0);
    EXPECT_EQ(poll.out(), framed("sender", "hello via tcp\n"));
    // The perch outlives the poll that set it up.
    EXPECT_TRUE(fs::exists(home.perch("p2ptest") / "ready"));
}

TEST(MivoDelivery, DeferredSendWaitsForTheNextWakeAndIsHandedOverWithIt) {
    TempHome home;
    Background poll(home, {"poll", "parent", "--setup", "--once"});
    ASSERT_TRUE(poll.wait_for_err("WAITING:parent", 10s)) << poll.err();
    ToolRun deferred = run_tool(home, {"send", "parent", "notifier", "--deferred"}, {.input = "DEFERRED_NOTICE\n"});
    ASSERT_EQ(deferred.code, 0) << deferred.err;
    EXPECT_TRUE(contains(deferred.err, "SENT:parent"));
    // Quiet for a while: the poll neither ends nor prints.
    EXPECT_EQ(poll.wait_exit(700ms), std::nullopt);
    EXPECT_EQ(poll.out(), "");

    ToolRun normal = run_tool(home, {"send", "parent", "notifier"}, {.input = "REAL_MESSAGE\n"});
    ASSERT_EQ(normal.code, 0) << normal.err;
    EXPECT_EQ(poll.wait_exit(10s), 0);
    // The normal send wakes the poll, which prints both messages before it exits; the deferred one
    // comes first because it was sent first.
    EXPECT_EQ(poll.out(), framed("notifier", "DEFERRED_NOTICE\n") + framed("notifier", "REAL_MESSAGE\n"));
}

TEST(MivoDelivery, StopEndsAWaitingPollAndAnOfflinePerchCannotBePolled) {
    TempHome home;
    // Without --once, so that the stop below is what ends it.
    Background poll(home, {"poll", "quitter", "--setup"});
    ASSERT_TRUE(poll.wait_for_err("WAITING:quitter", 10s)) << poll.err();
    ASSERT_EQ(run_tool(home, {"stop", "quitter"}).code, 0);
    EXPECT_EQ(poll.wait_exit(10s), 0);
    EXPECT_TRUE(contains(poll.err(), "STOPPED:quitter"));

    ToolRun offline = run_tool(home, {"poll", "quitter", "--once"});
    EXPECT_EQ(offline.code, 1);
    EXPECT_TRUE(contains(offline.err, "NO_PERCH:quitter"));
    ToolRun never = run_tool(home, {"poll", "never", "--once"});
    EXPECT_EQ(never.code, 1);
    // A refused poll must not create the perch as a side effect.
    EXPECT_FALSE(fs::exists(home.perch("never")));
}

TEST(MivoDelivery, ManySendersAndTwoPollsHandOverEveryMessageExactlyOnce) {
    constexpr int senders = 8;
    constexpr int per_sender = 25;
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "busy"}).code, 0);
    Background first(home, {"poll", "busy"});
    Background second(home, {"poll", "busy"});
    // Both polls must be waiting before the first send, so that they compete for the messages from
    // the start.
    ASSERT_TRUE(first.wait_for_err("WAITING:busy", 10s));
    ASSERT_TRUE(second.wait_for_err("WAITING:busy", 10s));

    std::vector<std::thread> threads;
    // One slot per thread, sized up front: no two threads write the same element, so no lock is
    // needed, and the main thread reads them only after the joins.
    std::vector<int> failures(senders, 0);
    for (int s = 0; s < senders; ++s) {
        // s is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, s] {
            for (int m = 0; m < per_sender; ++m) {
                std::string body = "s" + std::to_string(s) + "-m" + std::to_string(m) + "\n";
                ToolRun run = run_tool(home, {"send", "busy", "sender" + std::to_string(s)}, {.input = body});
                if (run.code != 0) ++failures[s];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int s = 0; s < senders; ++s) EXPECT_EQ(failures[s], 0) << "sender " << s;

    auto handed_over = [&] { return messages_in(first.out()).size() + messages_in(second.out()).size(); };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits for all 200 messages before the stop, so that stopping does not cut the hand-over
    // short. Running out of time is no failure here; the counts below then show what is missing.
    while (handed_over() < senders * per_sender && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(run_tool(home, {"stop", "busy"}).code, 0);
    EXPECT_EQ(first.wait_exit(10s), 0);
    EXPECT_EQ(second.wait_exit(10s), 0);

    std::map<std::string, int> seen;
    std::map<std::string, std::vector<int>> order_per_poll_and_sender;
    int poll_index = 0;
    for (const std::string& out : {first.out(), second.out()}) {
        for (const auto& [sender, body] : messages_in(out)) {
            ++seen[body];
            // The body "s3-m7" must come from "sender3": the text before the dash is "s3", and the
            // sender's name from index 6 on is "3".
            EXPECT_EQ(body.substr(0, body.find('-')), "s" + sender.substr(6)) << body;
            // Keys look like "0sender3", poll index first. Order is recorded per poll because two
            // separate outputs say nothing about which message came out earlier.
            order_per_poll_and_sender[std::to_string(poll_index) + sender].push_back(
                std::stoi(body.substr(body.find('m') + 1)));
        }
        ++poll_index;
    }
    // Bodies are unique, so 200 distinct ones mean that none was lost, and a count of 1 for each
    // that none was repeated.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(senders * per_sender));
    for (const auto& [body, count] : seen) EXPECT_EQ(count, 1) << body;
    // Each sender's messages reach any one poll in the order they were sent.
    for (const auto& [key, numbers] : order_per_poll_and_sender)
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << key;
}

TEST(MivoDelivery, AKilledPollNeitherBlocksNorLosesTheNextSend) {
    TempHome home;
    {
        Background poll(home, {"poll", "victim", "--setup", "--once"});
        ASSERT_TRUE(poll.wait_for_err("WAITING:victim", 10s));
        poll.kill();
        // A timeout gives no value and becomes 0, so it fails this check just as a normal exit
        // would.
        EXPECT_NE(poll.wait_exit(10s).value_or(0),
                  0);  // ended, by force: -1 for the signal on POSIX, 1 from TerminateProcess on Windows
    }
    for (int i = 0; i < 3; ++i) {
        ToolRun sent =
            run_tool(home, {"send", "victim", "survivor"}, {.input = "still here " + std::to_string(i) + "\n"});
        EXPECT_EQ(sent.code, 0) << sent.err;
        EXPECT_TRUE(contains(sent.err, "SENT:victim"));
    }
    ToolRun poll = run_tool(home, {"poll", "victim", "--once"});
    EXPECT_EQ(poll.out, framed("survivor", "still here 0\n") + framed("survivor", "still here 1\n") +
                            framed("survivor", "still here 2\n"));
}

TEST(MivoDelivery, MessagesClaimedByAPollThatDiedAreHandedOverAgain) {
    // A poll that died between taking a message and printing it left it claimed under its owner token; its
    // lock file is free (or was never renamed into place), so it is gone, whatever pid the file names.
    const std::string token(32, 'a');
    for (bool with_live_file : {true, false}) {
        SCOPED_TRACE(with_live_file ? "lock file left behind" : "no lock file");
        TempHome home;
        ASSERT_EQ(run_tool(home, {"setup", "heir"}).code, 0);
        ASSERT_EQ(run_tool(home, {"deliver", "heir", "first"}, {.input = "queued\n"}).code, 0);
        fs::path inbox = home.perch("heir") / "inbox";
        fs::create_directories(home.perch("heir") / "claimed");
        for (const auto& entry : fs::directory_iterator(inbox))
            fs::rename(entry.path(), home.perch("heir") / "claimed" / (entry.path().filename().string() + "~" + token));
        // The temporary stream closes at the end of the statement, so the file exists but nobody
        // holds a lock on it.
        if (with_live_file) std::ofstream(home.perch("heir") / "claimed" / (".live-" + token)) << "1\n";
        // With the inbox empty, the poll below can get the message only from the claimed
        // directory.
        ASSERT_TRUE(fs::is_empty(inbox));
        EXPECT_EQ(run_tool(home, {"poll", "heir", "--once"}).out, framed("first", "queued\n"));
        EXPECT_EQ(count_visible(home.perch("heir") / "claimed"), 0u);
    }
}

TEST(MivoDelivery, BodiesOfArbitraryBytesComeBackExactly) {
    std::string large(4 << 20, '\0');
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (char& c : large) c = static_cast<char>(random());
    // The nul entry passes its length of 7, since a string built from the literal alone would end
    // at the first nul.
    const std::vector<std::pair<const char*, std::string>> bodies = {
        {"empty", ""},
        {"nul bytes", std::string("a\0b\0\0c\n", 7)},
        {"crlf", "line one\r\nline two\r\n"},
        {"lone cr", "carriage\rreturn"},
        {"invalid utf-8", "\xff\xfe\xc3\x28\xed\xa0\x80\xf5\x80 end\n"},
        {"no final newline", "no newline at the end"},
        {"only newlines", "\n\n\n"},
        {"4 MiB random", large},
    };
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "bytes"}).code, 0);
    for (const auto& [name, body] : bodies) {
        ToolRun sent = run_tool(home, {"deliver", "bytes", "binary"}, {.input = body});
        ASSERT_EQ(sent.code, 0) << name << ": " << sent.err;
        // Polling after each delivery keeps one message per output, so a mismatch points to a
        // single body.
        ToolRun poll = run_tool(home, {"poll", "bytes", "--once"});
        ASSERT_EQ(poll.code, 0) << name;
        // Compared with == inside EXPECT_TRUE so that a mismatch reports a size instead of
        // printing megabytes of binary.
        EXPECT_TRUE(poll.out == framed("binary", body)) << name << ": got " << poll.out.size() << " bytes";
    }
}

}  // namespace
}  // namespace mivo_test
