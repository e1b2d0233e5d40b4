// fake_mivo: a stand-in for the tool under test whose behaviour a test selects.
//
// Three faces:
// - the mivo commands that the checks make, poll included. FAKE_MIVO_MODE names one row of `modes` below: "good"
//   behaves like a correct mivo for every run a check makes, and every other mode deviates from it in exactly
//   one way, so a test can show that a check catches exactly that fault (or rightly lets it pass).
// - "probe ..." commands that a real mivo does not have, for the runner's own tests (probes.cpp).
// - "child STEP..." scripts for the tests of the poll child itself (scripted_child.cpp).
//
// State lives where a correct mivo keeps it: perch ID is $ULM_HOME/mivoery/ID with `ready`, `inbox/` and
// `deferred/`; a message is a file there, the sender on its first line and the body after it.
#include "tests/fake_tool/fake_parts.h"
#include "tests/fake_tool/fake_protocol.h"

#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A row makes main accept a name and says in words what it changes. The behaviour itself sits in
// the in_mode tests of the functions below, so a new mode needs both a row here and a test for its
// name at the place where it deviates.
struct Mode {
    std::string_view name;
    std::string_view deviation;
};

// main looks FAKE_MIVO_MODE up in this table and refuses a name that is not here with exit code
// 100, so a misspelt mode cannot pass for a good run.
constexpr Mode modes[] = {
    {"good", "none: a correct mivo for every run the checks make"},
    {"setup-exit-1", "setup registers the perch and says READY:ID, but exits 1"},
    {"setup-silent", "setup registers the perch and exits 0, but prints nothing"},
    {"ready-outside-state-tree", "setup leaves `ready` in $HOME/mivoery/ID, not in $ULM_HOME/mivoery/ID"},
    {"ready-outside-home", "setup leaves `ready` in $FAKE_MIVO_ELSEWHERE/mivoery/ID, outside the home"},
    {"stop-exit-1", "stop says STOPPED:ID but exits 1"},
    {"stop-killed", "stop ends itself with SIGKILL before doing anything"},
    {"list-exit-1", "list prints the hint but exits 1"},
    {"list-newline-on-stdout", "list also writes one line feed to standard output"},
    {"markers-on-stdout", "every marker and error message goes to standard output instead of standard error"},
    {"garbled-markers", "invalid UTF-8 stands right before and after every marker and every listed perch"},
    {"marker-split-by-invalid-byte", "an invalid byte stands before the last character of every marker"},
    {"no-perch-exit-0", "deliver to an unregistered target says NO_PERCH:ID but exits 0"},
    {"no-perch-exit-2", "deliver to an unregistered target says NO_PERCH:ID but exits 2"},
    {"deliver-fails", "deliver stores nothing and exits 1 with an error of its own"},
    {"resolution-without-hint", "deliver's resolution error lacks the 'mivo send' hint"},
    {"target-before-resolution", "an unregistered target is reported before the caller's perch is resolved"},
    {"resolution-exit-0", "a resolution error exits 0"},
    {"resolution-exit-2", "a resolution error exits 2"},
    {"resolution-with-usage", "a resolution error is followed by a 'Usage:' text"},
    {"replied-without-colon", "reply says 'REPLIED to T' instead of 'REPLIED:T'"},
    {"reply-finds-nothing", "reply ignores the inbox: NO_MESSAGES:ID and exit 1"},
    {"no-messages-without-colon", "reply ignores the inbox and says 'NO_MESSAGES for ID'"},
    {"resume-lists-workers", "session-resume lists worker perches too"},
    {"resume-lists-workers-only", "session-resume lists only worker perches"},
    {"resume-lists-nothing", "session-resume lists no perch"},
    {"resume-on-stderr", "session-resume lists on standard error"},
    {"resume-exit-1", "session-resume lists right but exits 1"},
    {"cleanup-exit-1", "cleanup-session exits 1"},
    {"commune-lowercase-usage", "live commune refuses with 'usage: ...' and exit 2"},
    {"commune-usage", "live commune refuses with 'Usage: ...' and exit 2"},
    {"usage-exit-2", "live psyche-download, live signoff and reboot refuse with 'Usage: ...' and exit 2"},
    {"signoff-usage-exit-1", "live signoff prints a usage text and exits 1, without the resolution error"},
    // The faults of broken tools that a suite must survive: each is bounded, ended and cleaned up.
    {"hang", "every command hangs without reading its input or writing anything"},
    {"orphan-in-group",
     "every command does its job, then leaves a grandchild in its process group holding both "
     "output streams for a minute"},
    {"orphan-escapes", "as orphan-in-group, but the grandchild leaves the process group and session (setsid)"},
    {"flood",
     "setup and list also write $FAKE_MIVO_FLOOD_BYTES bytes (default 24 MiB) to each output stream, "
     "interleaved, before their own output"},
    {"invalid-utf8-everywhere",
     "every write on both streams is wrapped in invalid UTF-8, and standard output "
     "starts with invalid bytes even where nothing is printed"},
    {"killed-after-work", "every command does its job, then ends itself with SIGKILL"},
    {"flood-stderr",
     "setup writes $FAKE_MIVO_FLOOD_BYTES bytes (default 80 MiB; 'endless' for no end) of 'f' to standard error "
     "instead "
     "of its marker, list as many to standard output, and stop as many to standard error before its own "
     "output"},
    {"escaped-daemon",
     "every command does its job, then leaves a grandchild outside its process group and "
     "session, its streams closed, that keeps making directories in $ULM_HOME"},
    {"swapping-daemon",
     "every command does its job, then leaves a grandchild outside its process group and session that keeps "
     "swapping 16 files of $ULM_HOME between a mode-600 file, a FIFO, a link to $FAKE_MIVO_ELSEWHERE/secret and "
     "a link to /dev/zero"},
    {"fork-hopper",
     "setup does its job, then leaves a daemon outside its process group and session that forks and lets its "
     "parent exit every 0.5 ms, writing its count of forks to $ULM_HOME/mivoery/hops each time"},
    {"slow", "every command takes 1.8 s before it does its job"},
    {"closes-input", "every command closes its standard input at once, unread; bodies are stored empty"},
    // The faults of the poll path (poll, deliver and send as the poll checks use them).
    {"sent-on-stdout", "deliver and send say SENT:ID on standard output"},
    {"deliver-exit-3", "deliver and send store the message and say SENT:ID, but exit 3"},
    {"deliver-needs-a-poll", "deliver and send refuse with NO_POLL:ID, exit 1, while no poll has waited on ID"},
    {"normal-send-fails", "deliver and send without --deferred store nothing and exit 4"},
    {"deferred-send-fails", "send --deferred stores nothing and exits 2"},
    {"poll-ends-early", "poll registers its wait, then exits 0 at once"},
    {"poll-never-wakes", "poll waits for ever, whatever arrives"},
    {"poll-exit-1-on-wake", "poll prints what woke it, then exits 1"},
    {"poll-orphan", "poll prints what woke it, then leaves a grandchild holding its output for 10 s"},
    {"poll-body-on-stderr", "poll prints the bodies on standard error"},
    {"poll-reply-marker-only", "poll prints __REPLY_TO__:SENDER instead of each body"},
    {"poll-decorated", "poll prints '>> from SENDER: BODY <<' for each message"},
    {"poll-reversed", "poll prints the normal messages before the deferred ones"},
    {"poll-no-drain", "poll leaves the deferred messages queued when a normal one wakes it"},
    {"poll-prints-deferred-at-once", "poll prints deferred messages as soon as they arrive, without waking"},
    {"poll-partial-deferred",
     "poll prints each deferred body at once without its line feed, and the line feed when a normal message "
     "wakes it"},
    {"poll-huge-line", "poll first writes 32 MiB of one unfinished line, then works as it should"},
    {"poll-huge-line-never-wakes", "as poll-huge-line, but poll never wakes"},
    {"poll-flood", "poll first writes 70 MB of whole lines, then works as it should"},
    {"poll-slow-registration", "poll takes 0.7 s before it registers its perch, then works as it should"},
    {"poll-slow-registration-never-wakes", "as poll-slow-registration, but poll never wakes"},
};

// main points this at the name in the table, which lives as long as the program, and not at the
// string read from the environment, which is gone before the command runs. It is set once, before
// run_tool; child scripts start earlier and run with "good".
std::string_view mode = "good";
// The whole name has to match: "poll-huge-line" does not cover "poll-huge-line-never-wakes".
// Behaviour that two modes share therefore has to test for both names.
bool in_mode(std::string_view name) { return mode == name; }

// An overlong encoding, a lone continuation byte and an encoded surrogate: three different invalid sequences.
constexpr std::string_view invalid_before = "\xC0\xAF\x80";
constexpr std::string_view invalid_after = "\xED\xA0\x80";

// The wrapping is done per call, so text handed over in one call stays in one piece between the
// invalid bytes. An empty text is wrapped too: a session-resume that lists nothing still writes
// the three bytes before and the three after.
void write_all(std::FILE* stream, std::string_view bytes) {
    if (in_mode("invalid-utf8-everywhere")) {
        fake_tool::write_stream(stream, std::string(invalid_before) + std::string(bytes) + std::string(invalid_after));
    } else {
        fake_tool::write_stream(stream, bytes);
    }
}

void out(std::string_view bytes) { write_all(stdout, bytes); }
void err(std::string_view bytes) { write_all(stderr, bytes); }

// Keeps an unset variable (nullopt) apart from one set to the empty string. The value is copied,
// so it does not depend on the environment staying unchanged.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A marker or error line, where the checks look for it (or, in the faulty modes, not quite).
void say(std::string text) {
    // Both garbling steps come before the line feed is added, so the marker still ends its line.
    // Here READY:ab gets one byte in front and one behind.
    if (in_mode("garbled-markers")) text = "\xC0" + text + "\xFF";
    // READY:ab becomes READY:a, the invalid byte, then b, so a search for the whole marker in the
    // raw bytes finds nothing. The test for an empty text keeps size() - 1 from wrapping round.
    if (in_mode("marker-split-by-invalid-byte") && !text.empty()) text.insert(text.size() - 1, "\xFF");
    text += "\n";
    if (in_mode("markers-on-stdout")) {
        out(text);
    } else {
        err(text);
    }
}

// Returns the exit code so that a command can refuse in one statement. It writes with err and not
// say, so the modes that garble markers leave usage texts as they are.
int usage(std::string_view text) {
    err(text);
    return 2;
}

// ---- the store ----

fs::path state_dir() {
    // Without ULM_HOME there is no place for any state, so the process ends here. std::exit does
    // not unwind the stack: the catch in run_tool and the steps after the command are not reached.
    auto ulm_home = env("ULM_HOME");
    if (!ulm_home) {
        err("fake_mivo: ULM_HOME is not set\n");
        std::exit(3);
    }
    return fs::path(*ulm_home);
}

fs::path perch_dir(const std::string& id) { return state_dir() / "mivoery" / id; }
// The directory decides, not the `ready` file in it. A perch whose `ready` was put elsewhere by
// one of the ready-outside modes therefore still takes messages.
bool perch_exists(const std::string& id) { return fs::is_directory(perch_dir(id)); }

// Creates missing parent directories and replaces what the file held. With empty bytes it makes a
// bare marker file, as for `ready` and `polling`.
void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as the empty string; session-resume relies on this for
// perches without an info.json.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Written aside, then renamed into place, so a poll never sees half a message. Names sort in arrival order.
void store(const std::string& id, const std::string& sender, const std::string& body, const char* queue) {
    // The counter starts at 0 in each process, so it tells apart messages stored by one run within
    // the same clock tick; the stamp in front orders the messages of different runs.
    static unsigned counter = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name = std::to_string(stamp) + "-" + std::to_string(counter++);
    // The file is written in the perch directory and not in the queue, because queued() returns
    // whatever lies in a queue. Being in the same tree, it can be moved in by a plain rename.
    fs::path aside = perch_dir(id) / ("." + name);
    write_file(aside, sender + "\n" + body);
    // rename does not create the queue directory: make_perch must have done so. If it is missing,
    // this throws and run_tool ends the run with exit code 101.
    fs::rename(aside, perch_dir(id) / queue / name);
}

// The directory is read in no particular order, hence the sort by name. A missing queue throws, so
// a poll whose perch is removed by stop while it waits ends with exit code 101.
std::vector<fs::path> queued(const std::string& id, const char* queue) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(perch_dir(id) / queue)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

struct Message {
    std::string sender;
    std::string body;  // ends with a line feed
};

// Removes the file as it reads it, so a message is handed out once. The text "ann\nhi" gives
// sender "ann" and body "hi\n"; a text without any line feed is all sender, with "\n" as its body.
Message take(const fs::path& file) {
    std::string text = read_file(file);
    fs::remove(file);
    std::size_t lf = text.find('\n');
    Message message{text.substr(0, lf), lf == std::string::npos ? "" : text.substr(lf + 1)};
    // print and cmd_poll cut the last character off with size() - 1, which holds only because the
    // body is never empty and ends with a line feed after this step.
    if (message.body.empty() || message.body.back() != '\n') message.body.push_back('\n');
    return message;
}

// ---- the commands ----

// The caller's own perch: named on the command line, else MIVO_SESSION_ID.
std::optional<std::string> resolve_caller(const std::vector<std::string>& args, std::size_t at) {
    // `at` is where the command line may name the caller, and it differs by command: 0 for reboot,
    // 1 for deliver, send, reply and psyche-download, 2 for signoff, whose first argument is the
    // true or false. A name given there wins over the variable, and an empty variable counts as
    // unset.
    if (at < args.size()) return args[at];
    auto session = env("MIVO_SESSION_ID");
    if (session && !session->empty()) return session;
    return std::nullopt;
}

// Only deliver asks for the hint; send shares its code but passes false. The message goes out
// before the usage text, and the exit code is 1 unless a mode changes it.
int resolution_failure(bool with_send_hint) {
    std::string text = "Error: Could not determine your perch: name it, or set MIVO_SESSION_ID.";
    if (with_send_hint && !in_mode("resolution-without-hint")) text += " Without a perch of your own, use mivo send.";
    say(text);
    if (in_mode("resolution-with-usage")) err("Usage: mivo <command> [args]\n");
    if (in_mode("resolution-exit-0")) return 0;
    if (in_mode("resolution-exit-2")) return 2;
    return 1;
}

// deliver, send and poll all refuse through here, so the two exit-code modes change poll as well.
// reply comes here only in the target-before-resolution mode, and as one mode holds at a time, it
// gets 1.
int no_perch(const std::string& target) {
    say("NO_PERCH:" + target);
    if (in_mode("no-perch-exit-0")) return 0;
    if (in_mode("no-perch-exit-2")) return 2;
    return 1;
}

// Tens of MiB on both streams, alternating, so that either pipe fills up while the other is being written.
void flood() {
    // The default of 24 MiB is 384 chunks of 65536 bytes on each stream. A size of 100000 gives
    // one full chunk and one of 34464; a piece is never longer than what is left, so the
    // subtraction cannot go below zero.
    std::size_t left = std::size_t{24} << 20;
    if (auto bytes = env("FAKE_MIVO_FLOOD_BYTES")) left = std::stoull(*bytes);
    const std::string chunk(65536, 'f');
    while (left > 0) {
        const std::string_view piece = std::string_view(chunk).substr(0, std::min(left, chunk.size()));
        out(piece);
        err(piece);
        left -= piece.size();
    }
}

// The flood of the flood-stderr mode, on one stream; FAKE_MIVO_FLOOD_BYTES=endless never stops.
void flood_stream(std::FILE* stream) {
    std::size_t left = std::size_t{80} << 20;
    const bool endless = env("FAKE_MIVO_FLOOD_BYTES") == std::optional<std::string>("endless");
    // "endless" has to be kept away from stoull, which throws on text that does not start with a
    // number. Without the variable the default of 80 MiB stands, which is 1280 chunks.
    if (auto bytes = env("FAKE_MIVO_FLOOD_BYTES"); bytes && !endless) left = std::stoull(*bytes);
    const std::string chunk(65536, 'f');
    while (endless || left > 0) {
        std::size_t n = std::min(left, chunk.size());
        if (endless) n = chunk.size();
        fake_tool::write_stream(stream, std::string_view(chunk).substr(0, n));
        if (!endless) left -= n;
    }
}

// Makes the queues before `ready`, so whoever waits for that file finds them in place. Setting up
// an existing perch again keeps its queued messages, since create_directories leaves existing
// directories alone.
void make_perch(const std::string& id) {
    fs::create_directories(perch_dir(id) / "inbox");
    fs::create_directories(perch_dir(id) / "deferred");
    fs::path ready = perch_dir(id) / "ready";
    if (in_mode("ready-outside-state-tree")) ready = fs::path(env("HOME").value_or(".")) / "mivoery" / id / "ready";
    if (in_mode("ready-outside-home"))
        ready = fs::path(env(fake_tool::elsewhere_variable).value_or(".")) / "mivoery" / id / "ready";
    write_file(ready, "");
}

int cmd_setup(const std::vector<std::string>& args) {
    if (in_mode("flood")) flood();
    // This mode leaves setup here: no perch is made and no marker is written, yet the exit code is
    // 0. With an endless flood it does not return at all.
    if (in_mode("flood-stderr")) {
        flood_stream(stderr);
        return 0;
    }
    if (args.size() != 1) return usage("Usage: mivo setup <id>\n");
    make_perch(args[0]);
    // Fills $ULM_HOME/crowd with as many one-byte files as the variable says: 3 gives the files 0,
    // 1 and 2. All of them exist by the time READY is said.
    if (auto crowd = env(fake_tool::crowd_variable)) {
        fs::create_directories(state_dir() / "crowd");
        for (unsigned long i = 0, n = std::stoul(*crowd); i < n; ++i)
            write_file(state_dir() / "crowd" / std::to_string(i), "x");
    }
    if (!in_mode("setup-silent")) say("READY:" + args[0]);
    return in_mode("setup-exit-1") ? 1 : 0;
}

int cmd_stop(const std::vector<std::string>& args) {
    // Comes before any removal, so the perch is still there after the kill.
    if (in_mode("stop-killed")) fake_tool::end_killed();
    if (in_mode("flood-stderr")) flood_stream(stderr);
    if (args.size() != 1) return usage("Usage: mivo stop <id> | --all\n");
    // Removal errors are dropped and a perch that does not exist is no error, so stopping an
    // unknown ID still says STOPPED:ID and exits 0. The harness test with native_stop_nonexistent
    // counts on that.
    std::error_code ignored;
    if (args[0] == "--all") {
        fs::remove_all(state_dir() / "mivoery", ignored);
        say("STOPPED:all");
    } else {
        fs::remove_all(perch_dir(args[0]), ignored);
        say("STOPPED:" + args[0]);
    }
    return in_mode("stop-exit-1") ? 1 : 0;
}

int cmd_list(const std::vector<std::string>& args) {
    if (!args.empty()) return usage("Usage: mivo list\n");
    if (in_mode("flood")) flood();
    if (in_mode("flood-stderr")) flood_stream(stdout);
    // No perch is ever online for this fake: the checks list only an empty state tree.
    say("No online listeners. Pass --all to include offline.");
    if (in_mode("list-newline-on-stdout")) out("\n");
    return in_mode("list-exit-1") ? 1 : 0;
}

// deliver TARGET [SENDER]; send TARGET [SENDER] [--deferred]
int cmd_deliver_or_send(bool deliver, std::vector<std::string> args) {
    // The flag has to be looked for before the next line erases it. `send a b --deferred` leaves
    // the arguments a and b with deferred set; for deliver the flag is dropped without effect.
    const bool deferred = !deliver && std::find(args.begin(), args.end(), "--deferred") != args.end();
    std::erase(args, std::string("--deferred"));
    if (args.empty() || args.size() > 2) return usage("Usage: mivo deliver|send <target> [<sender>]\n");
    // The body is read to its end before any of the refusals below, so a caller that is writing
    // one gets rid of it even when the run then fails.
    const std::string& body = fake_tool::standard_input();
    const std::string& target = args[0];
    // Normally the caller is resolved first: with neither a caller nor a registered target, the
    // answer is the resolution error. This mode turns the order round, and the same run says
    // NO_PERCH.
    if (in_mode("target-before-resolution") && !perch_exists(target)) return no_perch(target);
    auto sender = resolve_caller(args, 1);
    if (!sender) return resolution_failure(deliver);
    if (!perch_exists(target)) return no_perch(target);
    if (deliver && in_mode("deliver-fails")) {
        err("Error: the inbox cannot be written\n");
        return 1;
    }
    // cmd_poll writes `polling` when it starts to wait and does not remove it, so one earlier poll
    // on the perch is enough.
    if (in_mode("deliver-needs-a-poll") && !fs::exists(perch_dir(target) / "polling")) {
        say("NO_POLL:" + target);
        return 1;
    }
    if (deferred && in_mode("deferred-send-fails")) {
        err("deferred queue full\n");
        return 2;
    }
    if (!deferred && in_mode("normal-send-fails")) {
        err("normal queue full\n");
        return 4;
    }
    // Every refusal above returns before this line and so stores nothing. SENT is said after it,
    // so whoever sees the marker can count on the message being queued.
    store(target, *sender, body, deferred ? "deferred" : "inbox");
    if (in_mode("sent-on-stdout")) {
        out("SENT:" + target + "\n");
    } else {
        say("SENT:" + target);
    }
    return in_mode("deliver-exit-3") ? 3 : 0;
}

void print(const Message& message) {
    if (in_mode("poll-body-on-stderr")) {
        err(message.body);
    } else if (in_mode("poll-reply-marker-only")) {
        out("__REPLY_TO__:" + message.sender + "\n");
    } else if (in_mode("poll-decorated")) {
        // The body's own line feed is cut off to keep the frame on one line: "hi\n" from ann is
        // printed as ">> from ann: hi <<".
        out(">> from " + message.sender + ": " + message.body.substr(0, message.body.size() - 1) + " <<\n");
    } else {
        out(message.body);
    }
}

// poll ID [--setup] [--once]: waits until a normal message arrives, then prints every queued body, the deferred
// ones first, and exits.
int cmd_poll(const std::string& self, const std::vector<std::string>& args) {
    if (args.empty()) return usage("Usage: mivo poll <id> [--setup] [--once]\n");
    const std::string& id = args[0];
    // A correct tool on a slow machine, or written in a slower language.
    if (in_mode("poll-slow-registration") || in_mode("poll-slow-registration-never-wakes")) platform::sleep_ms(700);
    // Without --setup the perch must already exist, or the next line ends the run with NO_PERCH.
    // --once is accepted but not looked at, since the loop below ends at its first wake anyway.
    if (std::find(args.begin(), args.end(), "--setup") != args.end()) make_perch(id);
    if (!perch_exists(id)) return no_perch(id);
    // Marks that a poll has waited on this perch, for the deliver-needs-a-poll mode. It is written
    // before the early exit below, so even a poll that ends at once has registered.
    write_file(perch_dir(id) / "polling", "");
    if (in_mode("poll-ends-early")) return 0;
    if (in_mode("poll-huge-line") || in_mode("poll-huge-line-never-wakes")) {
        // 32 MiB of one unfinished line: the next message printed completes it.
        std::string chunk(1024 * 1024, 'x');
        for (int i = 0; i < 32; ++i) out(chunk);
    }
    if (in_mode("poll-flood")) {
        // More than the suite keeps of a stream: the poll must be read on, never cut off.
        std::string lines;
        // One block is 1000 lines of 100 bytes with their line feeds, so 700 blocks make
        // 70,000,000 bytes.
        for (int i = 0; i < 1000; ++i) lines += std::string(99, 'x') + "\n";
        for (int i = 0; i < 700; ++i) out(lines);
    }
    // In these modes the loop goes on looking at the inbox but takes nothing from it, so the
    // messages stay queued until the process is ended from outside.
    const bool never_wakes = in_mode("poll-never-wakes") || in_mode("poll-huge-line-never-wakes") ||
                             in_mode("poll-slow-registration-never-wakes");
    for (;;) {
        // take() removes each deferred message as it is printed, so the wake-up below does not
        // print it a second time.
        if (in_mode("poll-prints-deferred-at-once") || in_mode("poll-partial-deferred")) {
            for (const fs::path& file : queued(id, "deferred")) {
                Message message = take(file);
                if (in_mode("poll-partial-deferred")) {
                    out(message.body.substr(0, message.body.size() - 1));  // the line is left unfinished
                } else {
                    print(message);
                }
            }
        }
        std::vector<fs::path> inbox = queued(id, "inbox");
        if (!inbox.empty() && !never_wakes) {
            // Finishes the line that the deferred bodies printed above left open, before the
            // normal messages follow.
            if (in_mode("poll-partial-deferred")) out("\n");
            std::vector<fs::path> deferred = queued(id, "deferred");
            // Empties the list only; the files stay in the queue for a later poll.
            if (in_mode("poll-no-drain")) deferred.clear();
            // Swaps the lists, not the loops: with d deferred and n in the inbox, the first loop
            // now prints n and the second prints d.
            if (in_mode("poll-reversed")) std::swap(inbox, deferred);
            for (const fs::path& file : deferred) print(take(file));
            for (const fs::path& file : inbox) print(take(file));
            if (in_mode("poll-exit-1-on-wake")) return 1;
            if (in_mode("poll-orphan")) fake_tool::leave_sleeper(self, 10);
            return 0;
        }
        platform::sleep_ms(20);
    }
}

// reply TARGET [MY_ID]
int cmd_reply(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage("Usage: mivo reply <target> [<my_id>]\n");
    // The body is taken from the caller and dropped; this reply stores nothing for the target.
    fake_tool::standard_input();
    const std::string& target = args[0];
    if (in_mode("target-before-resolution") && !perch_exists(target)) return no_perch(target);
    auto me = resolve_caller(args, 1);
    if (!me) return resolution_failure(false);
    // The inbox looked at is the caller's own, as a reply needs something to answer. Who sent the
    // message is not compared with the target, and the message stays in place, so a second reply
    // succeeds too.
    fs::path inbox = perch_dir(*me) / "inbox";
    // is_empty throws for a path that does not exist, so the directory test has to come first. A
    // caller without a perch thus gets NO_MESSAGES.
    bool has_message = fs::is_directory(inbox) && !fs::is_empty(inbox);
    if (in_mode("reply-finds-nothing") || in_mode("no-messages-without-colon")) has_message = false;
    if (has_message) {
        say(in_mode("replied-without-colon") ? "REPLIED to " + target : "REPLIED:" + target);
        return 0;
    }
    say(in_mode("no-messages-without-colon") ? "NO_MESSAGES for " + *me : "NO_MESSAGES:" + *me);
    return 1;
}

int cmd_session_resume() {
    std::vector<std::string> listed;
    // With an error code, a missing mivoery directory gives an iterator with no entries: nothing
    // is listed and the exit code is still 0.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_dir() / "mivoery", ec)) {
        // The match is on the exact text, so a space after the colon would make the perch count as
        // no worker. A perch without info.json reads as empty and is listed.
        bool worker = read_file(entry.path() / "info.json").find(R"("state":"working")") != std::string::npos;
        bool shown = !worker;
        if (in_mode("resume-lists-workers")) shown = true;
        if (in_mode("resume-lists-workers-only")) shown = worker;
        if (in_mode("resume-lists-nothing")) shown = false;
        if (shown) listed.push_back(entry.path().filename().string());
    }
    std::sort(listed.begin(), listed.end());
    std::string text;
    for (const std::string& id : listed) text += in_mode("garbled-markers") ? "\xFE" + id + "\xFF\n" : id + "\n";
    if (in_mode("resume-on-stderr")) {
        err(text);
    } else {
        out(text);
    }
    return in_mode("resume-exit-1") ? 1 : 0;
}

int cmd_live(const std::vector<std::string>& args) {
    if (args.empty()) return usage("Usage: mivo live <commune|psyche-download|signoff>\n");
    const std::string& sub = args[0];
    if (sub == "commune") {
        if (in_mode("commune-usage")) return usage("Usage: mivo live commune <id>\n");
        if (in_mode("commune-lowercase-usage")) return usage("usage: mivo live commune <id>\n");
        // commune needs its ID on the command line: unlike the two commands below, it does not
        // fall back on MIVO_SESSION_ID, and without an ID it refuses with the usage text and exit
        // 2.
        if (args.size() != 2) return usage("Usage: mivo live commune <id>\n");
        fake_tool::standard_input();
        say("COMMUNED:" + args[1]);
        return 0;
    }
    if (sub == "psyche-download") {
        if (in_mode("usage-exit-2")) return usage("Usage: mivo live psyche-download [<id>]\n");
        auto me = resolve_caller(args, 1);
        if (!me) return resolution_failure(false);
        say("DOWNLOADED:" + *me);
        return 0;
    }
    if (sub == "signoff") {
        if (in_mode("usage-exit-2")) return usage("Usage: mivo live signoff [true|false] [<id>]\n");
        if (in_mode("signoff-usage-exit-1")) {
            err("Usage: mivo live signoff [true|false] [<id>]\n");
            return 1;
        }
        // The ID is the third word because true or false stands before it. `live signoff true ann`
        // signs off ann, while `live signoff true` falls back on the session variable.
        auto me = resolve_caller(args, 2);
        if (!me) return resolution_failure(false);
        say("SIGNED_OFF:" + *me);
        return 0;
    }
    return usage("Usage: mivo live <commune|psyche-download|signoff>\n");
}

int cmd_reboot(const std::vector<std::string>& args) {
    if (in_mode("usage-exit-2")) return usage("Usage: mivo reboot [<id>]\n");
    auto me = resolve_caller(args, 0);
    if (!me) return resolution_failure(false);
    say("REBOOTED:" + *me);
    return 0;
}

// What a command returns becomes the exit code of the process. A missing command arrives as the
// empty string and ends in the general usage text, like an unknown one. Exceptions are left to
// run_tool.
int run_command(const std::string& self, const std::string& command, const std::vector<std::string>& args) {
    if (command == "probe") return fake_tool::run_probe(args);
    if (command == "setup") return cmd_setup(args);
    if (command == "stop") return cmd_stop(args);
    if (command == "list") return cmd_list(args);
    if (command == "deliver") return cmd_deliver_or_send(true, args);
    if (command == "send") return cmd_deliver_or_send(false, args);
    if (command == "poll") return cmd_poll(self, args);
    if (command == "reply") return cmd_reply(args);
    if (command == "session-resume") return cmd_session_resume();
    if (command == "cleanup-session") return in_mode("cleanup-exit-1") ? 1 : 0;
    if (command == "live") return cmd_live(args);
    if (command == "reboot") return cmd_reboot(args);
    return usage("Usage: mivo <command> [args]\n");
}

// Builds the whole line first and appends it in one go; `stop a` without a session starts "stop a
// | session=(unset) | stdin=". Tests compare these lines word for word, so the format is fixed.
// Logging reads standard input to its end, and the command gets the body afterwards only because
// it is cached.
void append_log(const std::string& path, const std::string& command, const std::vector<std::string>& args) {
    std::string line = command;
    for (const std::string& a : args) line += " " + a;
    auto session = env("MIVO_SESSION_ID");
    line += " | session=" + (session ? *session : std::string("(unset)"));
    line += " | stdin=" + fake_tool::escape_bytes(fake_tool::standard_input()) + "\n";
    std::ofstream(path, std::ios::binary | std::ios::app) << line;
}

// Removes the program path, if it is a symlink (never the fake's own file), so that the next run fails to start.
void vanish(const char* program) {
    std::error_code ignored;
    if (fs::is_symlink(program, ignored)) fs::remove(program, ignored);
}

// A tool that never ends. Capped, so that a suite which fails to end it does not leave it for good.
[[noreturn]] void hang() {
    // 600 sleeps of one second make a cap of ten minutes. _Exit then ends the process without
    // running exit handlers.
    for (int i = 0; i < 600; ++i) platform::sleep_ms(1000);
    std::_Exit(124);
}

// The mivo commands, with the mode's deviations around them.
int run_tool(const std::string& self, const std::string& command, const std::vector<std::string>& args) {
    // Probe commands are spared the deviations that wrap a run, before and after it. The order
    // before the command matters: a run that hangs is not logged, and closing the input comes
    // before the log, which then sees an empty body.
    const bool mivo = command != "probe";
    if (mivo) {
        if (in_mode("hang")) hang();
        if (in_mode("slow")) platform::sleep_ms(1800);
        if (in_mode("closes-input")) fake_tool::close_standard_input();
        // Written straight to the stream and not through out, so it stands there even when the
        // command prints nothing.
        if (in_mode("invalid-utf8-everywhere")) fake_tool::write_stream(stdout, invalid_before);
    }
    if (auto log = env(fake_tool::log_variable)) append_log(*log, command, args);
    int code = 0;
    try {
        // An exception, such as a missing queue or a size that is not a number, becomes a message
        // and exit code 101. The steps after the command still take place.
        code = run_command(self, command, args);
    } catch (const std::exception& e) {
        err(std::string("fake_mivo: ") + e.what() + "\n");
        code = 101;
    }
    // An unset variable compares unequal to every command, so nothing is removed then. The command
    // has done its work by now; it is the next start through the link that fails.
    if (env(fake_tool::vanish_after_variable) == command) vanish(self.c_str());
    if (mivo) {
        if (in_mode("orphan-in-group") || in_mode("orphan-escapes"))
            fake_tool::leave_grandchild(self, 60, in_mode("orphan-escapes"));
        if (in_mode("killed-after-work")) fake_tool::end_killed();
        if (in_mode("escaped-daemon")) fake_tool::leave_daemon(state_dir() / "mivoery" / "daemon");
        if (in_mode("swapping-daemon"))
            fake_tool::leave_swapper(state_dir(),
                                     fs::path(env(fake_tool::elsewhere_variable).value_or(".")) / "secret");
        if (in_mode("fork-hopper") && command == "setup")
            fake_tool::leave_fork_hopper(state_dir() / "mivoery" / "hops");
        // Keeps the process alive after its work and output until the gate file exists, looking
        // every 10 ms and without a cap. An error while looking counts as not there yet.
        if (auto gate = env(fake_tool::gate_variable)) {
            for (std::error_code ec; !fs::exists(*gate, ec);) platform::sleep_ms(10);
        }
    }
    return code;
}

// Holds all of standard input once it has been read. As an optional it tells "not read yet" from
// "read, and empty", so an empty input is not waited for a second time.
std::optional<std::string> stdin_cache;

}  // namespace

namespace fake_tool {

// Flushes after each write: an unfinished line or a marker reaches the reader at once, and is not
// lost in the buffer when the process then kills itself or waits.
void write_stream(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

// Blocks until the other end closes the input. Later calls, such as a command's after append_log,
// get the same bytes from the cache; the reference stays good for the whole run.
const std::string& standard_input() {
    if (!stdin_cache) {
        std::string bytes;
        char chunk[65536];
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, stdin)) bytes.append(chunk, n);
        stdin_cache = std::move(bytes);
    }
    return *stdin_cache;
}

void close_standard_input() {
    std::fclose(stdin);
    // Filling the cache keeps standard_input from reading a stream that is already closed;
    // commands go on with an empty body.
    stdin_cache = std::string();
}

}  // namespace fake_tool

int main(int argc, char** argv) {
    fake_tool::binary_streams();
    const std::string self = argv[0];
    const std::string command = argc > 1 ? argv[1] : "";
    // With no command, argc is 1 and both ends of the range are argv + 1, which gives an empty
    // list; starting at argv + 2 would run past the end.
    std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    // Scripts are dispatched before the mode is looked up, so they ignore FAKE_MIVO_MODE and skip
    // run_tool with its log and its deviations. An exception there ends with exit code 70.
    if (command == "child") {
        try {
            return fake_tool::run_script(self, args);
        } catch (const std::exception& e) {
            fake_tool::write_stream(stderr, std::string("fake_mivo: ") + e.what() + "\n");
            return 70;
        }
    }
    if (auto selected = env(fake_tool::mode_variable)) {
        auto known =
            std::find_if(std::begin(modes), std::end(modes), [&](const Mode& m) { return m.name == *selected; });
        if (known == std::end(modes)) {
            err("fake_mivo: unknown mode " + *selected + "\n");
            return 100;
        }
        // Takes the name from the table and not from `selected`, which is destroyed at the end of
        // this block while the command still has to run.
        mode = known->name;
    }
    return run_tool(self, command, args);
}
