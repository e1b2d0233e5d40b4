// What the tool does with a state tree that holds something it did not write: malformed records, FIFOs,
// links, directories and odd files where messages belong, leftovers of killed writers, a store that vanished.
// None of it may crash, hang, escape the store or keep good messages from being handed over.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo_test {
namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

long own_pid() {
#ifdef _WIN32
    return static_cast<long>(::_getpid());
#else
    return static_cast<long>(::getpid());
#endif
}

void write_file(const fs::path& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// A name that sorts before anything the tool queues, so the bad entry is met first.
const std::string first_name = "00000000000000000001-0000000001-00000000.msg";

struct CorruptionCase {
    const char* name;
    bool needs_posix;  // FIFOs and links a test can make without privileges
    std::function<void(const TempHome&)> lay;
    std::function<void(const TempHome&)> check;
};

// Perch "victim" is online with one good message from alice queued, and "outside" is a directory of the home
// that the store must never write into.
void prepare(const TempHome& home) {
    ASSERT_EQ(run_tool(home, {"setup", "victim"}, {.session = "sess"}).code, 0);
    ASSERT_EQ(run_tool(home, {"deliver", "victim", "alice"}, {.input = "good\n"}).code, 0);
    fs::create_directories(home.path() / "outside");
    write_file(home.path() / "outside" / "secret.txt", "SECRET\n");
}

void expect_good_message_only(const TempHome& home, const std::string& extra_before = "") {
    ToolRun poll = run_tool(home, {"poll", "victim", "--once"});
    EXPECT_EQ(poll.code, 0) << poll.err;
    EXPECT_EQ(poll.out, extra_before + framed("alice", "good\n"));
    EXPECT_FALSE(contains(poll.out, "SECRET"));
    // Handed over once: nothing good is left behind, and a second poll finds nothing to hand over.
    EXPECT_EQ(count_visible(home.perch("victim") / "inbox"), 0u);
}

#ifndef _WIN32
// The links laid by the cases below point at a directory holding one file; nothing may appear beside it.
void expect_outside_untouched(const TempHome& home) {
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home.path() / "outside")) ++entries;
    EXPECT_EQ(entries, 1u) << "something was written through a link";
}

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
#endif

const std::vector<CorruptionCase>& corruption_cases() {
    static const std::vector<CorruptionCase> cases = {
        {"deeply nested record", false,
         [](const TempHome& home) {
             home.lay_perch("nested",
                            R"({"mivo_id":"nested","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                            true);
         },
         [](const TempHome& home) {
             ToolRun resume = run_tool(home, {"session-resume"});
             EXPECT_EQ(resume.code, 0) << resume.err;
             EXPECT_EQ(resume.out, "victim\n");
             EXPECT_TRUE(contains(resume.err, "skipping the record of perch 'nested'")) << resume.err;
             ToolRun cleanup = run_tool(home, {"cleanup-session"});
             EXPECT_EQ(cleanup.code, 0) << cleanup.err;
             // Resolution reads every record; the bad one is passed over and the caller's perch still found.
             ToolRun sent = run_tool(home, {"send", "victim"}, {.input = "second\n", .session = "sess"});
             EXPECT_EQ(sent.code, 0) << sent.err;
             ToolRun poll = run_tool(home, {"poll", "victim", "--once"});
             EXPECT_EQ(poll.out, framed("alice", "good\n") + framed("victim", "second\n"));
         }},
        {"record that is not JSON", false,
         [](const TempHome& home) { home.lay_perch("garbled", std::string("\x01\xff{\"mivo_id\":", 12), true); },
         [](const TempHome& home) {
             ToolRun resume = run_tool(home, {"session-resume"});
             EXPECT_EQ(resume.code, 0);
             EXPECT_EQ(resume.out, "victim\n");
             EXPECT_TRUE(contains(resume.err, "skipping the record of perch 'garbled'")) << resume.err;
         }},
        {"directory in the inbox", false,
         [](const TempHome& home) { fs::create_directories(home.perch("victim") / "inbox" / first_name / "deeper"); },
         [](const TempHome& home) { expect_good_message_only(home); }},
        // What a crash or power loss before the bytes reached the disk leaves: never a message, never handed over.
        {"zero-byte message", false,
         [](const TempHome& home) { write_file(home.perch("victim") / "inbox" / first_name, ""); },
         [](const TempHome& home) { expect_good_message_only(home); }},
        {"truncated message", false,
         [](const TempHome& home) {
             std::string whole = stored_message("mallory", "cut short\n");
             write_file(home.perch("victim") / "inbox" / first_name, whole.substr(0, whole.size() - 5));
         },
         [](const TempHome& home) { expect_good_message_only(home); }},
        {"message without its trailer", false,
         [](const TempHome& home) { write_file(home.perch("victim") / "inbox" / first_name, "mallory\nno frame\n"); },
         [](const TempHome& home) { expect_good_message_only(home); }},
        {"trailer that claims more than is there", false,
         [](const TempHome& home) {
             write_file(home.perch("victim") / "inbox" / first_name,
                        "mallory\nab\n#mivo-body-bytes:00000000000000000100\n");
         },
         [](const TempHome& home) { expect_good_message_only(home); }},
        // A name the store never makes: a line feed in it would forge a line of a hand-over log.
        {"name with a line feed", false,
         [](const TempHome& home) {
             write_file(home.perch("victim") / "inbox" / (first_name + "\n" + first_name),
                        stored_message("mallory", "planted\n"));
         },
         [](const TempHome& home) { expect_good_message_only(home); }},
        {"name that is not a message name", false,
         [](const TempHome& home) {
             write_file(home.perch("victim") / "inbox" / "hello.msg", stored_message("mallory", "planted\n"));
         },
         [](const TempHome& home) { expect_good_message_only(home); }},
#ifndef _WIN32
        {"FIFO in the inbox", true,
         [](const TempHome& home) { make_fifo(home.perch("victim") / "inbox" / first_name); },
         [](const TempHome& home) { expect_good_message_only(home); }},
        {"FIFO as the record", true,
         [](const TempHome& home) {
             fs::remove(home.perch("victim") / "info.json");
             make_fifo(home.perch("victim") / "info.json");
         },
         [](const TempHome& home) {
             ToolRun resume = run_tool(home, {"session-resume"});
             EXPECT_EQ(resume.code, 0);
             EXPECT_TRUE(contains(resume.err, "skipping the record of perch 'victim'")) << resume.err;
             EXPECT_EQ(run_tool(home, {"cleanup-session"}).code, 0);
         }},
        {"link in the inbox", true,
         [](const TempHome& home) {
             fs::create_symlink(home.path() / "outside" / "secret.txt", home.perch("victim") / "inbox" / first_name);
         },
         [](const TempHome& home) {
             expect_good_message_only(home);
             expect_outside_untouched(home);
         }},
        {"perch directory that is a link", true,
         [](const TempHome& home) { fs::create_directory_symlink(home.path() / "outside", home.perch("linked")); },
         [](const TempHome& home) {
             ToolRun setup = run_tool(home, {"setup", "linked"});
             EXPECT_EQ(setup.code, 1) << setup.err;
             for (const char* command : {"deliver", "send"}) {
                 ToolRun sent = run_tool(home, {command, "linked", "alice"}, {.input = "escape\n"});
                 EXPECT_EQ(sent.code, 1) << command;
                 EXPECT_TRUE(contains(sent.err, "NO_PERCH:linked")) << command << ": " << sent.err;
             }
             EXPECT_EQ(run_tool(home, {"poll", "linked", "--once"}).code, 1);
             EXPECT_TRUE(contains(run_tool(home, {"stop", "linked"}).err, "STOPPED:linked"));
             EXPECT_EQ(run_tool(home, {"list", "--all"}).out, "victim\tonline\n");
             EXPECT_EQ(run_tool(home, {"cleanup-session"}).code, 0);
             expect_outside_untouched(home);
             EXPECT_TRUE(fs::is_symlink(home.perch("linked")));
         }},
        {"inbox that is a link", true,
         [](const TempHome& home) {
             fs::remove_all(home.perch("victim") / "inbox");
             fs::create_directory_symlink(home.path() / "outside", home.perch("victim") / "inbox");
         },
         [](const TempHome& home) {
             ToolRun sent = run_tool(home, {"deliver", "victim", "alice"}, {.input = "escape\n"});
             EXPECT_EQ(sent.code, 1) << sent.err;
             ToolRun poll = run_tool(home, {"poll", "victim", "--once"});
             EXPECT_FALSE(contains(poll.out, "SECRET"));
             expect_outside_untouched(home);
         }},
#endif
    };
    return cases;
}

TEST(MivoStoreFaults, NothingLaidInTheStoreCrashesHangsOrEscapesIt) {
    for (const CorruptionCase& c : corruption_cases()) {
        SCOPED_TRACE(c.name);
        TempHome home;
        prepare(home);
        c.lay(home);
        c.check(home);
    }
}

TEST(MivoStoreFaults, FilesOfWritersThatDiedAreRemovedByTheNextCommandOnThePerch) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "leftover"}).code, 0);
    fs::path dir = home.perch("leftover");
    // A writer holds its file locked while it lives; nobody holds these. The pid named is ours, and alive: the
    // lock decides, not the pid.
    const std::string alive = std::to_string(own_pid());
    write_file(dir / (".tmp-" + alive + "-00000000000000000001-0000999999-00000000.msg"), std::string(1 << 20, 'x'));
    // A poll killed while writing its wake file leaves one too.
    fs::create_directories(dir / "wake");
    write_file(dir / "wake" / ".tmp-999999-0-5000-999999", "half a token");
    ASSERT_EQ(run_tool(home, {"deliver", "leftover", "bob"}, {.input = "hi\n"}).code, 0);
    EXPECT_FALSE(fs::exists(dir / (".tmp-" + alive + "-00000000000000000001-0000999999-00000000.msg")));
    EXPECT_FALSE(fs::exists(dir / "wake" / ".tmp-999999-0-5000-999999"));
    EXPECT_EQ(run_tool(home, {"poll", "leftover", "--once"}).out, framed("bob", "hi\n"));
}

TEST(MivoStoreFaults, QueuedMessagesAreHandedOverEvenWhenNoWakePortCanBeRegistered) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "full"}).code, 0);
    ASSERT_EQ(run_tool(home, {"deliver", "full", "bob"}, {.input = "queued before\n"}).code, 0);
    // Where the wake registration goes there is a file: registering fails as it does on a full disk.
    fs::remove_all(home.perch("full") / "wake");
    write_file(home.perch("full") / "wake", "");
    ToolRun poll = run_tool(home, {"poll", "full", "--once"});
    EXPECT_EQ(poll.code, 0) << poll.err;
    EXPECT_EQ(poll.out, framed("bob", "queued before\n"));
    // With nothing queued, a poll that cannot be woken says so rather than wait deaf.
    ToolRun empty = run_tool(home, {"poll", "full", "--once"});
    EXPECT_EQ(empty.code, 1);
    EXPECT_TRUE(contains(empty.err, "cannot register the wake port")) << empty.err;
}

#ifndef _WIN32
// Windows cannot remove a store under a running poll: the poll holds its lock file in the perch open all its
// life, and a directory holding an open file cannot be removed there.
TEST(MivoStoreFaults, AWaitingPollNoticesItsPerchStoppedInAStoreMadeAnew) {
    TempHome home;
    Background poll(home, {"poll", "phoenix", "--setup"});
    ASSERT_TRUE(poll.wait_for_err("WAITING:phoenix", 10s)) << poll.err();
    fs::remove_all(home.ulm());
    ASSERT_EQ(run_tool(home, {"setup", "phoenix"}).code, 0);
    ASSERT_EQ(run_tool(home, {"stop", "phoenix"}).code, 0);
    // The stop could not knock (the poll's registration went with the old store); the poll looks by itself.
    EXPECT_EQ(poll.wait_exit(10s), 0);
    EXPECT_TRUE(contains(poll.err(), "STOPPED:phoenix")) << poll.err();
}
#endif

}  // namespace
}  // namespace mivo_test
