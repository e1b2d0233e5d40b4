// Every command of the tool, run as a user runs it: exit status, markers on standard error, output, and what
// it leaves in the state tree.
#include "tests/support/row_name.h"
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace mivo_test {
namespace {

// Searched for as a fragment of standard error. Exit status 1 also covers NO_PERCH and
// NO_MESSAGES, so this text is what tells a failed identity lookup apart from those.
const std::string resolution_error = "Could not determine your perch";

// Case-sensitive, and an empty needle is found in any text, so pass a real marker.
bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Fails when a run prints the help text where a short error belongs. The closing hint "Run 'mivo
// --help' for the list of commands." holds neither spelling, so a refusal that ends with it still
// passes.
void expect_no_usage(const ToolRun& run) {
    EXPECT_FALSE(contains(run.err, "Usage:")) << run.err;
    EXPECT_FALSE(contains(run.err, "usage:")) << run.err;
    EXPECT_FALSE(contains(run.out, "Usage:")) << run.out;
}

// Builds an info.json by hand, with the same keys in the same order as the pattern in the setup
// test expects. The arguments are pasted in without JSON escaping, so they must hold no quotes or
// backslashes. The default pid stands for an owner that is gone: the cleanup test holds only while
// no running process has that number.
std::string record(const std::string& id, const std::string& session, const std::string& state, long pid = 999999) {
    return R"({"mivo_id":")" + id + R"(","pid":)" + std::to_string(pid) +
           R"(,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":")" + session + R"(","state":")" + state +
           R"("})";
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
// empty string, so a missing record shows up as a failed comparison in the caller and not as an
// exception.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets up one perch with a session, checks its files, then queues a message and sets the same
// perch up again without a session. The second half shows that the record is replaced while the
// inbox is kept.
TEST(MivoPerch, SetupWritesTheRecordAndMarksThePerchOnline) {
    TempHome home;
    ToolRun run = run_tool(home, {"setup", "testid"}, {.session = "sess-1"});
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(contains(run.err, "READY:testid")) << run.err;
    // Markers such as READY belong on standard error; standard output stays empty so that it can
    // carry data alone.
    EXPECT_TRUE(run.out.empty());
    EXPECT_TRUE(fs::exists(home.perch("testid") / "ready"));
    EXPECT_TRUE(fs::is_directory(home.perch("testid") / "inbox"));
    std::string info = read_all(home.perch("testid") / "info.json");
    // regex_match has to cover the whole file, so an extra key, another key order or a trailing
    // newline fails. The pid must begin with 1 to 9, which rules out 0 and negative numbers.
    EXPECT_TRUE(std::regex_match(info, std::regex(R"(\{"mivo_id":"testid","pid":[1-9][0-9]*,"mode":"listen",)"
                                                  R"("started":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",)"
                                                  R"("session_id":"sess-1","state":"listener"\})")))
        << info;

    // Without a session the record says so; setting up again keeps what is queued.
    ASSERT_EQ(run_tool(home, {"deliver", "testid", "someone"}, {.input = "kept\n"}).code, 0);
    // The setup has to come after the deliver: a setup that cleared the inbox would make the poll
    // below come back without the message.
    ASSERT_EQ(run_tool(home, {"setup", "testid"}).code, 0);
    // The earlier "sess-1" must be gone, not carried over, or the perch would still answer for a
    // session that no longer set it up.
    EXPECT_TRUE(contains(read_all(home.perch("testid") / "info.json"), R"("session_id":"")"));
    EXPECT_EQ(run_tool(home, {"poll", "testid", "--once"}).out, framed("someone", "kept\n"));
}

// Walks stop through an empty home, an unknown id, one perch of three, and then all of them.
// Stopping is a success even when there is nothing to stop, so the exit status is 0 throughout and
// only the marker and the files tell the cases apart.
TEST(MivoPerch, StopTakesPerchesOfflineAndAnswersForUnknownOnes) {
    TempHome home;
    ToolRun none = run_tool(home, {"stop", "--all"});
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(contains(none.err, "STOPPED:all")) << none.err;

    ToolRun unknown = run_tool(home, {"stop", "nosuchid"});
    EXPECT_EQ(unknown.code, 0);
    EXPECT_TRUE(contains(unknown.err, "STOPPED:nosuchid")) << unknown.err;
    // Answering STOPPED for an unknown id must not create its directory, since send would then
    // have a perch to look at where none was set up.
    EXPECT_FALSE(fs::exists(home.perch("nosuchid")));

    // Three perches, so that stopping "a" can be told from stopping everything: "b" has to keep
    // its ready file.
    for (const char* id : {"a", "b", "c"}) ASSERT_EQ(run_tool(home, {"setup", id}).code, 0);
    ToolRun one = run_tool(home, {"stop", "a"});
    EXPECT_EQ(one.code, 0);
    EXPECT_TRUE(contains(one.err, "STOPPED:a"));
    EXPECT_FALSE(fs::exists(home.perch("a") / "ready"));
    EXPECT_TRUE(fs::exists(home.perch("b") / "ready"));

    // "a" is already offline here, so --all also has to cope with a perch that has no ready file
    // left.
    ToolRun all = run_tool(home, {"stop", "--all"});
    EXPECT_EQ(all.code, 0);
    EXPECT_TRUE(contains(all.err, "STOPPED:all"));
    for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(fs::exists(home.perch(id) / "ready")) << id;
    EXPECT_TRUE(fs::exists(home.perch("b") / "info.json"));  // offline, not forgotten
}

// Perch names go to standard output, the remark about an empty list to standard error, so a caller
// reading the output sees nothing but names.
TEST(MivoPerch, ListShowsOnlinePerchesAndAllWithTheFlag) {
    TempHome home;
    ToolRun empty = run_tool(home, {"list"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_TRUE(contains(empty.err, "No online listeners. Pass --all to include offline.")) << empty.err;

    // Set up in reverse alphabetical order on purpose of the check below: "alpha" listed before
    // "zeta" shows sorting by name, where creation order would give "zeta" first.
    ASSERT_EQ(run_tool(home, {"setup", "zeta"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "alpha"}).code, 0);
    ASSERT_EQ(run_tool(home, {"stop", "zeta"}).code, 0);
    ToolRun online = run_tool(home, {"list"});
    EXPECT_EQ(online.code, 0);
    EXPECT_EQ(online.out, "alpha\n");
    ToolRun all = run_tool(home, {"list", "--all"});
    EXPECT_EQ(all.code, 0);
    // With --all each line is the id, a tab and the state; without the flag, as above, the line is
    // the id alone.
    EXPECT_EQ(all.out, "alpha\tonline\nzeta\toffline\n");

    ASSERT_EQ(run_tool(home, {"stop", "alpha"}).code, 0);
    // The same remark is due when a perch exists but is offline, not just when the home is empty.
    ToolRun none_online = run_tool(home, {"list"});
    EXPECT_EQ(none_online.out, "");
    EXPECT_TRUE(contains(none_online.err, "No online listeners."));
}

// Tries one target in three conditions: unknown, online and stopped. Deliver accepts only the
// online one; the other two both give exit status 1 and NO_PERCH, so that marker does not prove
// the perch has no directory.
TEST(MivoMessages, DeliverNeedsAnOnlineTargetButNoRegisteredSender) {
    TempHome home;
    ToolRun missing = run_tool(home, {"deliver", "nosuchid", "fromid"}, {.input = "msg\n"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(contains(missing.err, "NO_PERCH:nosuchid")) << missing.err;
    EXPECT_FALSE(fs::exists(home.perch("nosuchid")));

    ASSERT_EQ(run_tool(home, {"setup", "recvr"}).code, 0);
    // "senderid" was never set up. An explicit sender is taken as a name and is not looked up.
    ToolRun sent = run_tool(home, {"deliver", "recvr", "senderid"}, {.input = "hello world\n"});
    EXPECT_EQ(sent.code, 0);
    EXPECT_TRUE(contains(sent.err, "SENT:recvr")) << sent.err;

    ASSERT_EQ(run_tool(home, {"stop", "recvr"}).code, 0);
    // The stop test shows that the record outlives a stop, so the refusal here comes from the
    // perch being offline and not from its being forgotten.
    ToolRun offline = run_tool(home, {"deliver", "recvr", "senderid"}, {.input = "late\n"});
    EXPECT_EQ(offline.code, 1);
    EXPECT_TRUE(contains(offline.err, "NO_PERCH:recvr"));
}

// The counterpart of the deliver test: send asks only that the perch is known. Two messages are
// queued while "box" is offline and read after it comes back, which also shows that neither stop
// nor setup empties the inbox.
TEST(MivoMessages, SendQueuesForKnownPerchesEvenOffline) {
    TempHome home;
    ToolRun unknown = run_tool(home, {"send", "ghost", "me"}, {.input = "x"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(contains(unknown.err, "NO_PERCH:ghost"));
    EXPECT_FALSE(fs::exists(home.perch("ghost")));

    ASSERT_EQ(run_tool(home, {"setup", "box"}).code, 0);
    ASSERT_EQ(run_tool(home, {"stop", "box"}).code, 0);
    ToolRun queued = run_tool(home, {"send", "box", "me", "--deferred"}, {.input = "one"});
    EXPECT_EQ(queued.code, 0);
    EXPECT_TRUE(contains(queued.err, "SENT:box"));
    // The words after "--" are still read as target and sender, so the separator must not be
    // counted as an argument itself.
    ASSERT_EQ(run_tool(home, {"send", "--", "box", "me"}, {.input = "two\n"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "box"}).code, 0);
    // Messages come out in the order they were sent. The first body has no final newline and the
    // second has one; each must come back framed around the body exactly as it was given.
    EXPECT_EQ(run_tool(home, {"poll", "box", "--once"}).out, framed("me", "one") + framed("me", "two\n"));
}

// In reply the perch being answered comes first and the caller's own id second. The right to reply
// rests on mail the caller has received: "replier" may answer "target" only once "target" has
// written to it.
TEST(MivoMessages, ReplyAnswersOnlyPerchesThatWroteToUs) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "replier"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "target"}).code, 0);

    // Both perches are online, so the missing message is the sole reason to refuse. The marker
    // names the caller's own perch, whose inbox has nothing from the target, and not the target.
    ToolRun nothing = run_tool(home, {"reply", "target", "replier"}, {.input = "too early\n"});
    EXPECT_EQ(nothing.code, 1);
    EXPECT_TRUE(contains(nothing.err, "NO_MESSAGES:replier")) << nothing.err;

    // Here "target" is the sender and "replier" the receiver. The message is not polled before the
    // reply, so mail still waiting in the inbox is enough to allow an answer.
    ASSERT_EQ(run_tool(home, {"deliver", "replier", "target"}, {.input = "original message\n"}).code, 0);
    ToolRun replied = run_tool(home, {"reply", "target", "replier"}, {.input = "reply body\n"});
    EXPECT_EQ(replied.code, 0);
    EXPECT_TRUE(contains(replied.err, "REPLIED:target")) << replied.err;
    EXPECT_EQ(run_tool(home, {"poll", "target", "--once"}).out, framed("replier", "reply body\n"));

    // Someone else's message does not entitle an answer to a third perch.
    ASSERT_EQ(run_tool(home, {"setup", "other"}).code, 0);
    // "other" is online and "replier" does hold a message, but that one came from "target", so the
    // sender has to be compared and not just the presence of mail.
    EXPECT_EQ(run_tool(home, {"reply", "other", "replier"}, {.input = "x"}).code, 1);
    // A perch that does not exist has received nothing.
    ToolRun stranger = run_tool(home, {"reply", "target", "nobody"}, {.input = "x"});
    EXPECT_EQ(stranger.code, 1);
    EXPECT_TRUE(contains(stranger.err, "NO_MESSAGES:nobody"));
}

// Three hand-made records share one session. "testbird" is an online listener, "testbird-w1" has
// the state "working", and "sleeper" has no online mark, so exactly one name is left in the
// output.
TEST(MivoSessions, ResumeListsOnlineNonWorkerPerchesAndCopesWithAnEmptyHome) {
    TempHome home;
    ToolRun empty = run_tool(home, {"session-resume"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_EQ(empty.out, "");
    // Asking for the list in a fresh home must not create the state tree as a side effect.
    EXPECT_FALSE(fs::exists(home.ulm()));

    home.lay_perch("testbird", record("testbird", "test-session", "listener"), true);
    home.lay_perch("testbird-w1", record("testbird-w1", "test-session", "working"), true);
    home.lay_perch("sleeper", record("sleeper", "test-session", "listener"), false);
    ToolRun run = run_tool(home, {"session-resume"}, {.input = ""});
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, "testbird\n");
}

// Lays out one perch for each case cleanup must tell apart, runs it once, then checks what is
// left. A gone owner with an empty inbox loses the whole directory; a gone owner with mail goes
// offline but keeps the mail; a live or unknown owner is left as it was.
TEST(MivoSessions, CleanupRemovesOnlyRecordsOfGoneProcessesAndKeepsQueuedMail) {
    TempHome home;
    ToolRun empty = run_tool(home, {"cleanup-session"});
    EXPECT_EQ(empty.code, 0);
    EXPECT_FALSE(fs::exists(home.ulm()));

    home.lay_perch("dead", record("dead", "s", "listener"), true);
    home.lay_perch("dead-with-mail", record("dead-with-mail", "s", "listener"), true);
    // With no pid in the record there is no evidence that the owner is gone, so the perch has to
    // stay online.
    home.lay_perch("unknown-owner", R"({"mivo_id":"unknown-owner"})", true);
    // The message must be queued before cleanup and while the perch is marked online, because
    // deliver refuses offline targets.
    ASSERT_EQ(run_tool(home, {"deliver", "dead-with-mail", "friend"}, {.input = "keep me\n"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "alive"}).code, 0);  // owned by this test process
    fs::create_directories(home.path() / "outside");
    // A link that leads out of the state tree must never lead cleanup outside it; where links cannot be
    // made (Wine, unprivileged Windows), the rest still holds.
    std::error_code link_ec;
    // The error_code overload reports failure without throwing, so a system that refuses the link
    // goes on with the other checks.
    fs::create_directory_symlink(home.path() / "outside", home.ulm() / "mivoery" / "linked", link_ec);

    ToolRun run = run_tool(home, {"cleanup-session"});
    EXPECT_EQ(run.code, 0);
    EXPECT_FALSE(fs::exists(home.perch("dead")));
    EXPECT_TRUE(fs::exists(home.perch("alive") / "ready"));
    EXPECT_TRUE(fs::exists(home.perch("unknown-owner") / "ready"));
    EXPECT_TRUE(fs::exists(home.path() / "outside"));
    // Kept for the sake of the queued mail, yet without its ready file, so that deliver no longer
    // takes it for a perch with a live owner.
    EXPECT_TRUE(fs::exists(home.perch("dead-with-mail")));
    EXPECT_FALSE(fs::exists(home.perch("dead-with-mail") / "ready"));
    // Setting the perch up again makes it usable, and the poll then proves that the message itself
    // survived and not just the directory.
    ASSERT_EQ(run_tool(home, {"setup", "dead-with-mail"}).code, 0);
    EXPECT_EQ(run_tool(home, {"poll", "dead-with-mail", "--once"}).out, framed("friend", "keep me\n"));
}

// One perch adds to the log, another downloads it twice. What has been seen is remembered per
// perch between runs, so the second download is empty although the log still holds the entry.
TEST(MivoLive, CommuneLogIsSharedAndDownloadedOncePerPerch) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "communer"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "reader"}).code, 0);
    ToolRun commune = run_tool(home, {"live", "commune", "communer"}, {.input = "my commune message"});
    EXPECT_EQ(commune.code, 0);
    expect_no_usage(commune);

    ToolRun first = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_EQ(first.code, 0);
    // The body was given without a final newline, and the printed entry ends with one, so that the
    // next header would start on its own line.
    EXPECT_EQ(first.out, "__COMMUNE__:communer\nmy commune message\n");
    ToolRun again = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "");

    // "hello" is a valid id with no perch behind it: that is exit status 1 with a marker, not the
    // exit status 2 kept for a line that is wrong in itself.
    ToolRun unknown = run_tool(home, {"live", "commune", "hello"}, {.input = "world"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(contains(unknown.err, "NO_PERCH:hello"));
    expect_no_usage(unknown);
    EXPECT_FALSE(fs::exists(home.perch("hello")));
}

// Signs the same perch off twice, first silently and then aloud, with a reboot between. "watcher"
// downloads after each, so its output shows which of the two was announced.
TEST(MivoLive, SignoffTakesThePerchOfflineAndRebootBringsItBack) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "bird"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "watcher"}).code, 0);
    // The true/false choice stands before the id.
    ToolRun quiet = run_tool(home, {"live", "signoff", "false", "bird"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_TRUE(contains(quiet.err, "SIGNED_OFF:bird"));
    EXPECT_FALSE(fs::exists(home.perch("bird") / "ready"));
    EXPECT_EQ(run_tool(home, {"live", "psyche-download", "watcher"}).out, "");

    // Reboot works on a perch that has signed off, so signing off must leave enough behind for the
    // perch to be known.
    ToolRun reboot = run_tool(home, {"reboot", "bird"});
    EXPECT_EQ(reboot.code, 0);
    EXPECT_TRUE(fs::exists(home.perch("bird") / "ready"));

    // The one word after signoff is neither true nor false, so it is read as the id and the choice
    // falls back to announcing.
    ToolRun loud = run_tool(home, {"live", "signoff", "bird"});  // announcing is the default
    EXPECT_EQ(loud.code, 0);
    // Exactly one entry is expected. Had the silent sign-off been logged as well, a second "bird
    // signed off" would turn up here at the latest.
    EXPECT_EQ(run_tool(home, {"live", "psyche-download", "watcher"}).out, "__COMMUNE__:bird\nbird signed off\n");

    ToolRun ghost = run_tool(home, {"reboot", "ghost"});
    EXPECT_EQ(ghost.code, 1);
    EXPECT_TRUE(contains(ghost.err, "NO_PERCH:ghost"));
    EXPECT_FALSE(fs::exists(home.perch("ghost")));
}

// Commands that act as the caller's perch, with the own id left out: how MIVO_SESSION_ID decides.
struct IdentityCase {
    const char* name;
    std::vector<std::string> args;
    // A null pointer means that the run is given no input at all, which is kept apart from an
    // empty body.
    const char* input;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name in its
    // messages; without it the struct would be shown as raw bytes.
    friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
};

class MivoIdentity : public ::testing::TestWithParam<IdentityCase> {};

// Runs the row's command once for each of six session values, all in the same home. With ten rows
// that makes sixty runs, and each has to end in the same error. For "twins" two online listeners
// match, twin-a and twin-b, and the tool must refuse rather than pick one.
TEST_P(MivoIdentity, FailsWhenNoSessionPerchAnswers) {
    const IdentityCase& c = GetParam();
    TempHome home;
    std::optional<std::string> input;
    // Copied only when set, because building a std::string from a null pointer is undefined.
    if (c.input) input = c.input;
    // Unset, empty, matching nothing, matching only a worker or an offline perch, and ambiguous sessions.
    home.lay_perch("worker", record("worker", "workers-only", "working", 1), true);
    home.lay_perch("asleep", record("asleep", "offline-only", "listener", 1), false);
    home.lay_perch("twin-a", record("twin-a", "twins", "listener", 1), true);
    home.lay_perch("twin-b", record("twin-b", "twins", "listener", 1), true);
    for (std::optional<std::string> session :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("nobody"),
          std::optional<std::string>("workers-only"), std::optional<std::string>("offline-only"),
          std::optional<std::string>("twins")}) {
        ToolRun run = run_tool(home, c.args, {.input = input, .session = session});
        // Writes "(unset)" for a missing session, so that a failure message tells it from an empty
        // one.
        EXPECT_EQ(run.code, 1) << c.name << " session=" << session.value_or("(unset)") << "\n" << run.err;
        // "sometarget" does not exist in this home, so for the commands that name it the caller's
        // identity has to be settled before the target is looked up; otherwise the error would be
        // NO_PERCH.
        EXPECT_TRUE(contains(run.err, resolution_error)) << c.name << "\n" << run.err;
        expect_no_usage(run);
    }
    EXPECT_FALSE(fs::exists(home.perch("sometarget")));
}

// Each command line leaves out the caller's own id and is otherwise complete, so the missing
// identity is the one thing that can fail.
INSTANTIATE_TEST_SUITE_P(Commands, MivoIdentity,
                         ::testing::Values(IdentityCase{"deliver", {"deliver", "sometarget"}, "test message\n"},
                                           IdentityCase{"send", {"send", "sometarget"}, "send body\n"},
                                           IdentityCase{"send_deferred", {"send", "sometarget", "--deferred"}, "x"},
                                           IdentityCase{"reply", {"reply", "sometarget"}, "reply body\n"},
                                           IdentityCase{"reboot", {"reboot"}, nullptr},
                                           IdentityCase{"psyche_download", {"live", "psyche-download"}, nullptr},
                                           IdentityCase{"signoff_true", {"live", "signoff", "true"}, nullptr},
                                           IdentityCase{"signoff_false", {"live", "signoff", "false"}, nullptr},
                                           IdentityCase{"commune", {"live", "commune"}, "words"},
                                           IdentityCase{"poll", {"poll", "--once"}, nullptr}),
                         test_support::RowName());

// The target is online here, so only the sender is lacking, and the error has to point to send as
// well.
TEST(MivoIdentityRule, DeliverNamesSendAsTheAlternative) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "targetid"}).code, 0);
    ToolRun run = run_tool(home, {"deliver", "targetid"}, {.input = "test message\n"});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(contains(run.err, resolution_error));
    EXPECT_TRUE(contains(run.err, "mivo send"));
}

// Two sessions, one listener each, exchange messages without naming themselves. "sess" stands for
// "me" and "other" for "peer"; the frames show which sender the tool worked out.
TEST(MivoIdentityRule, SessionPicksTheOneOnlineListenerAndAnExplicitIdWins) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "me"}, {.session = "sess"}).code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "peer"}, {.session = "other"}).code, 0);
    // Shares the session with "me". If workers were counted, "sess" would match two perches and
    // the sends below would fail as ambiguous.
    home.lay_perch("me-w1", record("me-w1", "sess", "working", 1), true);

    ASSERT_EQ(run_tool(home, {"send", "peer"}, {.input = "from session\n", .session = "sess"}).code, 0);
    // The session would give "me", but the named sender is used, even though no perch "explicit"
    // was set up.
    ASSERT_EQ(run_tool(home, {"send", "peer", "explicit"}, {.input = "named\n", .session = "sess"}).code, 0);
    EXPECT_EQ(run_tool(home, {"poll", "peer", "--once"}).out,
              framed("me", "from session\n") + framed("explicit", "named\n"));

    // "peer" has already polled its mail by now, so the right to answer "me" must outlast the
    // reading of the message.
    ToolRun reply = run_tool(home, {"reply", "me"}, {.input = "back\n", .session = "other"});
    EXPECT_EQ(reply.code, 0) << reply.err;
    // Poll is given no id: the session picks "me" as the inbox to read.
    EXPECT_EQ(run_tool(home, {"poll", "--once"}, {.session = "sess"}).out, framed("peer", "back\n"));
}

// Help and unknown commands share exit status 2 but use different streams, so the two are joined
// before the search. Which text goes where is pinned down by the MivoUsage rows.
TEST(MivoCommandLine, HelpAndUnknownCommandsPrintTheUsageText) {
    TempHome home;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"bogus"}, {}, {"live"}, {"live", "dance"}, {"poll", "x", "--help"}}) {
        ToolRun run = run_tool(home, args);
        // One of the lines is empty, so args[0] may be read only after the check.
        EXPECT_EQ(run.code, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_TRUE(contains(run.out + run.err, "Usage:"));
    }
    EXPECT_FALSE(fs::exists(home.ulm()));
}

// A line that is wrong in itself gives exit status 2 and a short message in place of the help. All
// lines share one home, and the check after the loop shows that none of them created the state
// tree.
TEST(MivoCommandLine, BadArgumentsAreRefusedWithoutWritingAnything) {
    TempHome home;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"setup"},
                                               {"setup", "a", "b"},
                                               {"setup", "a", "--force"},
                                               {"stop"},
                                               {"stop", "a", "--all"},
                                               {"list", "extra"},
                                               {"deliver"},
                                               {"send", "a", "b", "c"},
                                               {"send", "a", "b", "--later"},
                                               {"reply"},
                                               {"poll", "--setup"},
                                               {"poll", "a", "b"},
                                               {"live", "commune", "a", "b"},
                                               {"live", "signoff", "true", "a", "b"},
                                               {"reboot", "a", "b"},
                                               {"session-resume", "x"},
                                               {"cleanup-session", "--all"}}) {
        // A body is supplied each time, so a refusal cannot be put down to missing input.
        ToolRun run = run_tool(home, args, {.input = "body"});
        EXPECT_EQ(run.code, 2) << args[0] << (args.size() > 1 ? " " + args[1] : "") << "\n" << run.err;
        EXPECT_TRUE(contains(run.err, "mivo")) << run.err;
        expect_no_usage(run);
    }
    EXPECT_FALSE(fs::exists(home.ulm()));
}

// The help, byte for byte: every command in its group, one column for how it is called and one for what it
// does.
const std::string help_text =
    "Usage: mivo <command> [arguments]\n"
    "\n"
    "Perches:\n"
    "  setup ID                         register perch ID and mark it online\n"
    "  stop ID | stop --all             mark a perch (or every perch) offline; ends its waiting polls\n"
    "  list [--all]                     online perches (--all: every perch, with its state)\n"
    "  reboot [ID]                      register your perch again, keeping its queued messages\n"
    "\n"
    "Messages (the body is read from standard input):\n"
    "  deliver TARGET [FROM]            queue a message for an online perch and wake its poll\n"
    "  send TARGET [FROM] [--deferred]  queue a message for a perch; --deferred does not wake its poll\n"
    "  reply TARGET [MY_ID]             answer a perch that has sent you a message\n"
    "  poll [ID] [--setup] [--once]     print queued messages, waiting for them when there are none\n"
    "\n"
    "Sessions:\n"
    "  session-resume                   online perches to resume (workers left out)\n"
    "  cleanup-session                  remove the records of perches whose process is gone\n"
    "\n"
    "Live:\n"
    "  live commune [ID]                add the message on standard input to the shared commune log\n"
    "  live psyche-download [ID]        print the commune entries your perch has not seen yet\n"
    "  live signoff [true|false] [ID]   go offline; true (the default) also announces it in the commune\n"
    "\n"
    "Your own perch (FROM, MY_ID, ID) may be left out when MIVO_SESSION_ID names the session of exactly one\n"
    "online, non-worker perch. State lives in $ULM_HOME (default: ~/.ulm).\n";

// One command line with the complete text expected on each stream. Exit status is not a field
// because every row expects 2.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // Prints the name alone; otherwise a failing row would not be recognisable by its description.
    friend void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }
};

class MivoUsage : public ::testing::TestWithParam<UsageCase> {};

// Compares both streams for equality, so a stray extra line fails as much as a missing one. Each
// row gets a home of its own, and the state tree must still be absent after the run.
TEST_P(MivoUsage, PrintsExactlyThisAndTouchesNothing) {
    const UsageCase& c = GetParam();
    TempHome home;
    ToolRun run = run_tool(home, c.args, {.input = "body"});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(fs::exists(home.ulm()));
}

// Help asked for anywhere on the line wins over everything else on it, even a line that is wrong otherwise.
INSTANTIATE_TEST_SUITE_P(
    Help, MivoUsage,
    ::testing::Values(UsageCase{"long_option", {"--help"}, help_text, ""},
                      UsageCase{"short_option", {"-h"}, help_text, ""},
                      UsageCase{"word", {"help", "setup"}, help_text, ""},
                      UsageCase{"after_a_command", {"poll", "x", "--help"}, help_text, ""},
                      UsageCase{"after_a_two_word_command", {"live", "commune", "-h"}, help_text, ""},
                      UsageCase{"on_a_wrong_line", {"setup", "a", "b", "--bogus", "-h"}, help_text, ""},
                      UsageCase{"nothing_given", {}, "", help_text}),
    test_support::RowName());

// An unknown command is named as far as it was recognised, and the help follows on standard error.
INSTANTIATE_TEST_SUITE_P(
    UnknownCommand, MivoUsage,
    ::testing::Values(
        UsageCase{"word", {"bogus", "x"}, "", "mivo: unknown command 'bogus'\n" + help_text},
        UsageCase{"group_alone", {"live"}, "", "mivo: unknown command 'live'\n" + help_text},
        UsageCase{"group_member", {"live", "dance", "x"}, "", "mivo: unknown command 'live dance'\n" + help_text},
        UsageCase{"member_without_group", {"commune"}, "", "mivo: unknown command 'commune'\n" + help_text},
        UsageCase{"option_first", {"--all"}, "", "mivo: unknown command '--all'\n" + help_text}),
    test_support::RowName());

// Builds a row for a refused line: nothing on standard output, and on standard error the given
// line followed by the hint. For {"setup"} the expected text is "mivo setup: missing the perch
// ID", a newline, then "Run 'mivo --help' for the list of commands." and a newline. Pass the line
// without its own newline.
UsageCase refused(const char* name, std::vector<std::string> args, const std::string& line) {
    return {name, std::move(args), "", line + "\nRun 'mivo --help' for the list of commands.\n"};
}

// Each way a command's own words are refused, and which refusal wins when a line is wrong in two ways.
INSTANTIATE_TEST_SUITE_P(
    Refused, MivoUsage,
    ::testing::Values(
        refused("setup_missing", {"setup"}, "mivo setup: missing the perch ID"),
        refused("setup_extra", {"setup", "a", "b"}, "mivo setup: unexpected argument 'b'"),
        refused("setup_unknown_option", {"setup", "a", "--force"}, "mivo setup: unknown option '--force'"),
        refused("unknown_option_before_extra", {"setup", "a", "b", "--force"}, "mivo setup: unknown option '--force'"),
        refused("extra_before_missing_or_invalid", {"deliver", "..", "..", "c"},
                "mivo deliver: unexpected argument 'c'"),
        refused("setup_invalid", {"setup", "a/b"},
                "mivo setup: invalid perch id 'a/b': a perch id cannot hold path separators ('/' or '\\')"),
        refused("stop_missing", {"stop"}, "mivo stop: missing the perch ID (or --all)"),
        refused("stop_both", {"stop", "a", "--all"}, "mivo stop: give either a perch ID or --all, not both"),
        refused("stop_both_before_invalid", {"stop", "--all", ".."},
                "mivo stop: give either a perch ID or --all, not both"),
        refused("stop_invalid", {"stop", ".."}, "mivo stop: invalid perch id '..': a perch id cannot be '.' or '..'"),
        refused("list_extra", {"list", "--all", "x"}, "mivo list: unexpected argument 'x'"),
        refused("reboot_invalid", {"reboot", ".."},
                "mivo reboot: invalid perch id '..': a perch id cannot be '.' or '..'"),
        refused("deliver_missing", {"deliver"}, "mivo deliver: missing the TARGET perch"),
        refused("deliver_is_never_deferred", {"deliver", "a", "--deferred"},
                "mivo deliver: unknown option '--deferred'"),
        refused("deliver_invalid_sender", {"deliver", "ok", ""},
                "mivo deliver: invalid sender '': a perch id cannot be empty"),
        refused("target_before_sender", {"send", "..", ".."},
                "mivo send: invalid target '..': a perch id cannot be '.' or '..'"),
        refused("send_extra", {"send", "a", "b", "c"}, "mivo send: unexpected argument 'c'"),
        refused("reply_missing", {"reply"}, "mivo reply: missing the TARGET perch"),
        refused("reply_invalid_own", {"reply", "ok", ".."},
                "mivo reply: invalid perch id '..': a perch id cannot be '.' or '..'"),
        refused("poll_setup_without_id", {"poll", "--once", "--setup"}, "mivo poll: --setup needs the perch ID"),
        refused("poll_setup_invalid", {"poll", "..", "--setup"},
                "mivo poll: invalid perch id '..': a perch id cannot be '.' or '..'"),
        refused("poll_extra", {"poll", "a", "b"}, "mivo poll: unexpected argument 'b'"),
        refused("resume_extra", {"session-resume", "x"}, "mivo session-resume: unexpected argument 'x'"),
        refused("cleanup_unknown_option", {"cleanup-session", "--all"}, "mivo cleanup-session: unknown option '--all'"),
        refused("commune_extra", {"live", "commune", "a", "b"}, "mivo live commune: unexpected argument 'b'"),
        refused("download_invalid", {"live", "psyche-download", ".."},
                "mivo live psyche-download: invalid perch id '..': a perch id cannot be '.' or '..'"),
        refused("signoff_option", {"live", "signoff", "--now"}, "mivo live signoff: unknown option '--now'"),
        // The leading true/false may be left out, so a word that is neither is the perch id.
        refused("signoff_id_then_extra", {"live", "signoff", "a", "b"}, "mivo live signoff: unexpected argument 'b'"),
        refused("signoff_three_words", {"live", "signoff", "true", "a", "b"},
                "mivo live signoff: unexpected argument 'b'"),
        refused("signoff_empty_id", {"live", "signoff", ""},
                "mivo live signoff: invalid perch id '': a perch id cannot be empty"),
        refused("signoff_invalid_after_choice", {"live", "signoff", "false", ".."},
                "mivo live signoff: invalid perch id '..': a perch id cannot be '.' or '..'")),
    test_support::RowName());

// Tries each bad id through setup, then three of them in every position listed below. One home
// serves all the runs, so the checks at the end cover everything before them at once.
TEST(MivoCommandLine, InvalidIdsAreRefusedEverywhereAndCreateNothing) {
    TempHome home;
    // The id is passed separately from the line because it sits in a different place in each
    // command, and the failure message has to name it.
    auto expect_refused = [&](const std::vector<std::string>& args, const std::string& id) {
        ToolRun run = run_tool(home, args, {.input = "body"});
        EXPECT_EQ(run.code, 2) << args[0] << " with id '" << id << "'\n" << run.err;
        // Missing and surplus arguments also exit with 2, so the word "invalid" is what shows that
        // the id itself was refused.
        EXPECT_TRUE(contains(run.err, "invalid")) << run.err;
    };
    // Every rule, through the one command whose only job is to create a perch...
    for (const std::string& id :
         {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../escape"),
          std::string("a\\b"), std::string("a\tb"), std::string("bell\x07"), std::string("del\x7f"), std::string("a:b"),
          std::string("trail."), std::string("trail "), std::string("CON"), std::string("nul.txt"),
          std::string(65, 'x')})
        expect_refused({"setup", id}, id);
    // ...and every place an id is taken, with a few of them.
    for (const std::string& id : {std::string(), std::string(".."), std::string("../escape")}) {
        // "ok" was never set up either, yet exit status 2 is expected and not the 1 of NO_PERCH:
        // ids are checked before any perch is looked up.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"stop", id},
                                                   {"deliver", id, "ok"},
                                                   {"deliver", "ok", id},
                                                   {"send", id, "ok"},
                                                   {"reply", id, "ok"},
                                                   {"reply", "ok", id},
                                                   {"poll", id, "--setup"},
                                                   {"live", "commune", id},
                                                   {"live", "psyche-download", id},
                                                   {"live", "signoff", "true", id},
                                                   {"reboot", id}})
            expect_refused(args, id);
    }
    EXPECT_FALSE(fs::exists(home.ulm()));
    // Checks beside the state tree as well, where an id with ".." in it could have led.
    EXPECT_FALSE(fs::exists(home.path() / "escape"));

    // The upper bound from the accepted side: 64 characters pass where 65 were refused above. It
    // has to run last, because this setup succeeds and creates the state tree that the check above
    // expects to be absent.
    ToolRun longest = run_tool(home, {"setup", std::string(64, 'x')});
    EXPECT_EQ(longest.code, 0) << longest.err;
}

}  // namespace
}  // namespace mivo_test
