// fake_mivo: a stand-in for the tool under test whose behaviour a test selects.
//
// Two faces:
// - "probe ..." commands that a real mivo does not have, for the runner's own tests (exit codes, signals,
//   large output, echoing input, showing the environment and the arguments).
// - the mivo commands that the checks make. FAKE_MIVO_MODE names one row of `modes` below: "good" behaves like
//   a correct mivo for every run a check makes, and every other mode deviates from it in exactly one way, so
//   a test can show that a check catches exactly that fault (or rightly lets it pass).
//
// State lives where a correct mivo keeps it: perch ID is $ULM_HOME/mivoery/ID with `ready` and `inbox/`.
#include "tests/fake_tool/fake_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Mode {
    std::string_view name;
    std::string_view deviation;
};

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
    {"flood", "setup and list also write 24 MiB to each output stream, interleaved, before their own output"},
    {"invalid-utf8-everywhere",
     "every write on both streams is wrapped in invalid UTF-8, and standard output "
     "starts with invalid bytes even where nothing is printed"},
    {"killed-after-work", "every command does its job, then ends itself with SIGKILL"},
    {"flood-stderr",
     "setup writes $FAKE_MIVO_FLOOD_BYTES bytes (default 80 MiB) of 'f' to standard error instead "
     "of its marker, and list as many to standard output"},
    {"escaped-daemon",
     "every command does its job, then leaves a grandchild outside its process group and "
     "session, its streams closed, that keeps making directories in $ULM_HOME"},
    {"slow", "every command takes 1.8 s before it does its job"},
    {"closes-input", "every command closes its standard input at once, unread; bodies are stored empty"},
};

std::string_view mode = "good";
bool in_mode(std::string_view name) { return mode == name; }

void write_raw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// An overlong encoding, a lone continuation byte and an encoded surrogate: three different invalid sequences.
constexpr std::string_view invalid_before = "\xC0\xAF\x80";
constexpr std::string_view invalid_after = "\xED\xA0\x80";

void write_all(int fd, std::string_view bytes) {
    if (in_mode("invalid-utf8-everywhere")) {
        write_raw(fd, std::string(invalid_before) + std::string(bytes) + std::string(invalid_after));
    } else {
        write_raw(fd, bytes);
    }
}

void out(std::string_view bytes) { write_all(STDOUT_FILENO, bytes); }
void err(std::string_view bytes) { write_all(STDERR_FILENO, bytes); }

std::optional<std::string> stdin_cache;
const std::string& read_stdin() {
    if (!stdin_cache) {
        std::string bytes;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
        stdin_cache = std::move(bytes);
    }
    return *stdin_cache;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// A marker or error line, where the checks look for it (or, in the faulty modes, not quite).
void say(std::string text) {
    if (in_mode("garbled-markers")) text = "\xC0" + text + "\xFF";
    if (in_mode("marker-split-by-invalid-byte") && !text.empty()) text.insert(text.size() - 1, "\xFF");
    text += "\n";
    if (in_mode("markers-on-stdout")) {
        out(text);
    } else {
        err(text);
    }
}

int usage(std::string_view text) {
    err(text);
    return 2;
}

fs::path state_dir() {
    auto ulm_home = env("ULM_HOME");
    if (!ulm_home) {
        err("fake_mivo: ULM_HOME is not set\n");
        std::exit(3);
    }
    return fs::path(*ulm_home);
}

fs::path perch_dir(const std::string& id) { return state_dir() / "mivoery" / id; }
bool perch_exists(const std::string& id) { return fs::is_directory(perch_dir(id)); }

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The caller's own perch: named on the command line, else MIVO_SESSION_ID.
std::optional<std::string> resolve_caller(const std::vector<std::string>& args, std::size_t at) {
    if (at < args.size()) return args[at];
    auto session = env("MIVO_SESSION_ID");
    if (session && !session->empty()) return session;
    return std::nullopt;
}

int resolution_failure(bool with_send_hint) {
    std::string text = "Error: Could not determine your perch: name it, or set MIVO_SESSION_ID.";
    if (with_send_hint && !in_mode("resolution-without-hint")) text += " Without a perch of your own, use mivo send.";
    say(text);
    if (in_mode("resolution-with-usage")) err("Usage: mivo <command> [args]\n");
    if (in_mode("resolution-exit-0")) return 0;
    if (in_mode("resolution-exit-2")) return 2;
    return 1;
}

int no_perch(const std::string& target) {
    say("NO_PERCH:" + target);
    if (in_mode("no-perch-exit-0")) return 0;
    if (in_mode("no-perch-exit-2")) return 2;
    return 1;
}

// Tens of MiB on both streams, alternating, so that either pipe fills up while the other is being written.
void flood() {
    std::string chunk(65536, 'f');
    for (int i = 0; i < 24 * 16; ++i) {
        out(chunk);
        err(chunk);
    }
}

// The flood of the flood-stderr mode, on one stream.
void flood_stream(int fd) {
    std::size_t left = std::size_t{80} << 20;
    if (auto bytes = env("FAKE_MIVO_FLOOD_BYTES")) left = std::stoull(*bytes);
    const std::string chunk(65536, 'f');
    while (left > 0) {
        std::size_t n = std::min(left, chunk.size());
        write_raw(fd, std::string_view(chunk).substr(0, n));
        left -= n;
    }
}

int cmd_setup(const std::vector<std::string>& args) {
    if (in_mode("flood")) flood();
    if (in_mode("flood-stderr")) {
        flood_stream(STDERR_FILENO);
        return 0;
    }
    if (args.size() != 1) return usage("Usage: mivo setup <id>\n");
    const std::string& id = args[0];
    fs::create_directories(perch_dir(id) / "inbox");
    fs::path ready = perch_dir(id) / "ready";
    if (in_mode("ready-outside-state-tree")) ready = fs::path(env("HOME").value_or(".")) / "mivoery" / id / "ready";
    if (in_mode("ready-outside-home"))
        ready = fs::path(env(fake_tool::elsewhere_variable).value_or(".")) / "mivoery" / id / "ready";
    write_file(ready, "");
    if (!in_mode("setup-silent")) say("READY:" + id);
    return in_mode("setup-exit-1") ? 1 : 0;
}

int cmd_stop(const std::vector<std::string>& args) {
    if (in_mode("stop-killed")) ::kill(::getpid(), SIGKILL);
    if (args.size() != 1) return usage("Usage: mivo stop <id> | --all\n");
    if (args[0] == "--all") {
        std::error_code ignored;
        fs::remove_all(state_dir() / "mivoery", ignored);
        say("STOPPED:all");
    } else {
        std::error_code ignored;
        fs::remove_all(perch_dir(args[0]), ignored);
        say("STOPPED:" + args[0]);
    }
    return in_mode("stop-exit-1") ? 1 : 0;
}

int cmd_list(const std::vector<std::string>& args) {
    if (!args.empty()) return usage("Usage: mivo list\n");
    if (in_mode("flood")) flood();
    if (in_mode("flood-stderr")) flood_stream(STDOUT_FILENO);
    // No perch is ever online for this fake: the checks list only an empty state tree.
    say("No online listeners. Pass --all to include offline.");
    if (in_mode("list-newline-on-stdout")) out("\n");
    return in_mode("list-exit-1") ? 1 : 0;
}

int store_message(const std::string& target, const std::string& sender) {
    fs::path inbox = perch_dir(target) / "inbox";
    auto count = std::distance(fs::directory_iterator(inbox), fs::directory_iterator());
    write_file(inbox / (std::to_string(count) + ".msg"), "from " + sender + "\n" + read_stdin());
    say("SENT:" + target);
    return 0;
}

// deliver TARGET [SENDER]; send TARGET [SENDER] [--deferred]
int cmd_deliver_or_send(bool deliver, std::vector<std::string> args) {
    std::erase(args, std::string("--deferred"));
    if (args.empty() || args.size() > 2) return usage("Usage: mivo deliver|send <target> [<sender>]\n");
    read_stdin();
    const std::string& target = args[0];
    if (in_mode("target-before-resolution") && !perch_exists(target)) return no_perch(target);
    auto sender = resolve_caller(args, 1);
    if (!sender) return resolution_failure(deliver);
    if (!perch_exists(target)) return no_perch(target);
    if (deliver && in_mode("deliver-fails")) {
        err("Error: the inbox cannot be written\n");
        return 1;
    }
    return store_message(target, *sender);
}

// reply TARGET [MY_ID]
int cmd_reply(const std::vector<std::string>& args) {
    if (args.empty() || args.size() > 2) return usage("Usage: mivo reply <target> [<my_id>]\n");
    read_stdin();
    const std::string& target = args[0];
    if (in_mode("target-before-resolution") && !perch_exists(target)) return no_perch(target);
    auto me = resolve_caller(args, 1);
    if (!me) return resolution_failure(false);
    fs::path inbox = perch_dir(*me) / "inbox";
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
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(state_dir() / "mivoery", ec)) {
        std::ifstream file(entry.path() / "info.json", std::ios::binary);
        std::stringstream info;
        info << file.rdbuf();
        bool worker = info.str().find(R"("state":"working")") != std::string::npos;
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
        if (args.size() != 2) return usage("Usage: mivo live commune <id>\n");
        read_stdin();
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

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// The runner's own tests: behaviours no real tool has on purpose.
int cmd_probe(const std::vector<std::string>& args) {
    const std::string what = args.empty() ? "" : args[0];
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (what == "exit") return std::stoi(arg(1));  // without reading standard input
    if (what == "signal") {
        ::kill(::getpid(), std::stoi(arg(1)));
        return 111;
    }
    if (what == "echo") {
        out(read_stdin());
        return 0;
    }
    if (what == "spew") {
        // Alternating chunks, so that both pipes fill up while the other is being written.
        std::string o = fake_tool::numbered_lines('O', std::stoul(arg(1)));
        std::string e = fake_tool::numbered_lines('E', std::stoul(arg(2)));
        constexpr std::size_t chunk = 4096;
        for (std::size_t at = 0; at < o.size() || at < e.size(); at += chunk) {
            if (at < o.size()) out(std::string_view(o).substr(at, chunk));
            if (at < e.size()) err(std::string_view(e).substr(at, chunk));
        }
        return 0;
    }
    if (what == "bytes") {
        out(from_hex(arg(1)));
        err(from_hex(arg(2)));
        return 0;
    }
    if (what == "env") {
        // Every entry of each name, so a doubled variable would show twice.
        for (std::size_t i = 1; i < args.size(); ++i) {
            std::string prefix = args[i] + "=";
            bool found = false;
            for (char** entry = environ; *entry != nullptr; ++entry) {
                if (std::string_view(*entry).starts_with(prefix)) {
                    out(std::string(*entry) + "\n");
                    found = true;
                }
            }
            if (!found) out(args[i] + " unset\n");
        }
        return 0;
    }
    if (what == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) out(std::to_string(args[i].size()) + ":" + args[i] + "\n");
        return 0;
    }
    if (what == "cwd") {
        out(fs::current_path().string() + "\n");
        return 0;
    }
    if (what == "fds") {
        // Descriptors open besides the three standard streams.
        for (int fd = 3; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) out("fd " + std::to_string(fd) + "\n");
        }
        return 0;
    }
    if (what == "wait-for") {
        // probe wait-for GATE MAX_SECONDS [STARTED]: announce the start, then wait until GATE exists;
        // exit 0 when it came, 3 when MAX_SECONDS passed first.
        if (!arg(3).empty()) write_file(arg(3), "");
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(arg(2)));
        while (!fs::exists(arg(1))) {
            if (std::chrono::steady_clock::now() > give_up) return 3;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }
    return usage("fake_mivo: unknown probe\n");
}

int run_command(const std::string& command, const std::vector<std::string>& args) {
    if (command == "probe") return cmd_probe(args);
    if (command == "setup") return cmd_setup(args);
    if (command == "stop") return cmd_stop(args);
    if (command == "list") return cmd_list(args);
    if (command == "deliver") return cmd_deliver_or_send(true, args);
    if (command == "send") return cmd_deliver_or_send(false, args);
    if (command == "reply") return cmd_reply(args);
    if (command == "session-resume") return cmd_session_resume();
    if (command == "cleanup-session") return in_mode("cleanup-exit-1") ? 1 : 0;
    if (command == "live") return cmd_live(args);
    if (command == "reboot") return cmd_reboot(args);
    return usage("Usage: mivo <command> [args]\n");
}

void append_log(const std::string& path, const std::string& command, const std::vector<std::string>& args) {
    std::string line = command;
    for (const std::string& a : args) line += " " + a;
    auto session = env("MIVO_SESSION_ID");
    line += " | session=" + (session ? *session : std::string("(unset)"));
    line += " | stdin=" + fake_tool::escape_bytes(read_stdin()) + "\n";
    std::ofstream(path, std::ios::binary | std::ios::app) << line;
}

// Removes the program path, if it is a symlink (never the fake's own file), so that the next run fails to start.
void vanish(const char* program) {
    struct stat info {};
    if (::lstat(program, &info) == 0 && S_ISLNK(info.st_mode)) ::unlink(program);
}

// A tool that never ends. Capped, so that a suite which fails to end it does not leave it for good.
[[noreturn]] void hang() {
    for (int i = 0; i < 600; ++i) ::sleep(1);
    std::_Exit(124);
}

// A grandchild that keeps our output streams open long after we have exited; with `escape` it also leaves our
// process group and session, out of reach of anything that ends the group.
void leave_grandchild(bool escape) {
    pid_t pid = ::fork();
    if (pid != 0) return;  // the parent goes on (a failed fork leaves no grandchild: the test then shows it)
    if (escape) ::setsid();
    for (int i = 0; i < 60; ++i) ::sleep(1);
    std::_Exit(0);
}

// A daemon that escaped every group of ours and holds none of our pipes, yet keeps writing into the home.
// Capped, so that a suite which fails to end it does not leave it for good.
void leave_daemon() {
    pid_t pid = ::fork();
    if (pid != 0) return;
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    const fs::path state = state_dir() / "mivoery" / "daemon";
    for (int i = 0; i < 6000; ++i) {
        std::error_code ignored;
        fs::create_directories(state / std::to_string(i), ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (auto selected = env(fake_tool::mode_variable)) {
        auto known =
            std::find_if(std::begin(modes), std::end(modes), [&](const Mode& m) { return m.name == *selected; });
        if (known == std::end(modes)) {
            err("fake_mivo: unknown mode " + *selected + "\n");
            return 100;
        }
        mode = known->name;
    }
    std::string command = argc > 1 ? argv[1] : "";
    std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
    if (command != "probe") {
        if (in_mode("hang")) hang();
        if (in_mode("slow")) std::this_thread::sleep_for(std::chrono::milliseconds(1800));
        if (in_mode("closes-input")) {
            ::close(STDIN_FILENO);
            stdin_cache = std::string();
        }
        if (in_mode("invalid-utf8-everywhere")) write_raw(STDOUT_FILENO, invalid_before);
    }
    if (auto log = env(fake_tool::log_variable)) append_log(*log, command, args);
    int code = 0;
    try {
        code = run_command(command, args);
    } catch (const std::exception& e) {
        err(std::string("fake_mivo: ") + e.what() + "\n");
        code = 101;
    }
    if (env(fake_tool::vanish_after_variable) == command) vanish(argv[0]);
    if (command != "probe") {
        if (in_mode("orphan-in-group") || in_mode("orphan-escapes")) leave_grandchild(in_mode("orphan-escapes"));
        if (in_mode("killed-after-work")) ::kill(::getpid(), SIGKILL);
        if (in_mode("escaped-daemon")) leave_daemon();
    }
    return code;
}
