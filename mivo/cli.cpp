#include "cli.h"

#include "os.h"
#include "store.h"
#include "wake.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

namespace mivo {

namespace {

constexpr int ok = 0;
constexpr int failed = 1;
constexpr int bad_command_line = 2;

constexpr std::string_view reply_marker = "__REPLY_TO__:";
constexpr std::string_view commune_marker = "__COMMUNE__:";

// How long a waiting poll sleeps before it looks at its inbox on its own: a safety net for a wake that was
// lost (a sender that could not connect in time). Only messages that would have woken it are handed over then.
constexpr std::chrono::seconds poll_recheck{30};

const char* const help_text =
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

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int refuse(std::string_view command, std::string_view problem) {
    say("mivo " + std::string(command) + ": " + std::string(problem));
    say("Run 'mivo --help' for the list of commands.");
    return bad_command_line;
}

int fail(std::string_view command, std::string_view what, const std::error_code& ec) {
    say("mivo " + std::string(command) + ": " + std::string(what) + ": " + ec.message());
    return failed;
}

std::string in_quotes(std::string_view id) { return "'" + std::string(id) + "'"; }

// One command's arguments: positionals in order, and the options it accepts.
struct Arguments {
    std::vector<std::string> positional;
    std::set<std::string> options;
    bool has(const char* option) const { return options.count(option) != 0; }
};

std::optional<Arguments> parse(std::string_view command, const std::vector<std::string>& words, std::size_t first,
                               std::initializer_list<const char*> accepted, std::size_t max_positional,
                               int& status) {
    Arguments result;
    bool options_done = false;
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!options_done && word == "--") {
            options_done = true;
        } else if (!options_done && word.size() > 1 && word[0] == '-') {
            bool known = false;
            for (const char* option : accepted) known = known || word == option;
            if (!known) {
                status = refuse(command, "unknown option " + in_quotes(word));
                return std::nullopt;
            }
            result.options.insert(word);
        } else {
            result.positional.push_back(word);
        }
    }
    if (result.positional.size() > max_positional) {
        status = refuse(command, "unexpected argument " + in_quotes(result.positional[max_positional]));
        return std::nullopt;
    }
    return result;
}

bool valid_id(std::string_view command, std::string_view what, std::string_view id, int& status) {
    std::string problem = id_problem(id);
    if (problem.empty()) return true;
    status = refuse(command, "invalid " + std::string(what) + " " + in_quotes(id) + ": " + problem);
    return false;
}

// The optional perch id at `index` among the positional words, checked like every id; false (with `status`
// set) when it is invalid, and an empty `id` when it was not given.
bool optional_id(const Arguments& args, std::size_t index, std::string_view command, std::string_view what,
                 std::optional<std::string>& id, int& status) {
    if (index >= args.positional.size()) return true;
    id = args.positional[index];
    return valid_id(command, what, *id, status);
}

std::optional<Store> open_store(std::string_view command, int& status) {
    auto ulm_home = os::get_env("ULM_HOME");
    if (ulm_home && !ulm_home->empty()) return Store(os::path_from_utf8(*ulm_home));
    auto home = os::user_home();
    if (home) return Store(os::path_from_utf8(*home) / ".ulm");
    say("mivo " + std::string(command) +
        ": cannot find the state directory: set ULM_HOME (or the home directory variable)");
    status = failed;
    return std::nullopt;
}

std::string session_id() { return os::get_env("MIVO_SESSION_ID").value_or(""); }

std::string now_utc() {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return utc_timestamp(seconds.count());
}

// The caller's own perch: the explicit id when one was given, else the one online, non-worker perch whose
// record names the session in MIVO_SESSION_ID. `why` says what went wrong when there is none.
std::optional<std::string> resolve_self(const Store& store, const std::optional<std::string>& explicit_id,
                                        std::string& why) {
    if (explicit_id) return explicit_id;
    std::string session = session_id();
    if (session.empty()) {
        why = "MIVO_SESSION_ID is not set and no perch id was given";
        return std::nullopt;
    }
    std::vector<std::string> listeners, workers;
    for (const std::string& id : store.perch_ids()) {
        if (!store.is_ready(id)) continue;
        auto record = store.read_record(id);
        if (!record || record->session_id != session) continue;
        (record->state == "working" ? workers : listeners).push_back(id);
    }
    if (listeners.size() == 1) return listeners.front();
    if (listeners.size() > 1) {
        why = "several online perches belong to session " + in_quotes(session) + " (";
        for (std::size_t i = 0; i < listeners.size(); ++i) why += (i ? ", " : "") + listeners[i];
        why += ")";
    } else if (!workers.empty()) {
        why = "only worker perches belong to session " + in_quotes(session);
    } else {
        why = "no online perch belongs to session " + in_quotes(session);
    }
    return std::nullopt;
}

int unresolved(std::string_view command, const std::string& why, std::string_view hint) {
    say("mivo " + std::string(command) + ": Could not determine your perch: " + why + ".");
    say(std::string(hint));
    return failed;
}

int no_perch(std::string_view command, std::string_view id, std::string_view detail) {
    say("NO_PERCH:" + std::string(id));
    say("mivo " + std::string(command) + ": " + std::string(detail));
    return failed;
}

std::string read_stdin() {
    std::string body;
    char buffer[65536];
    for (;;) {
        std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
        body.append(buffer, got);
        if (got < sizeof buffer) break;
    }
    return body;
}

bool write_stdout(std::string_view data) { return std::fwrite(data.data(), 1, data.size(), stdout) == data.size(); }

// ---- perches ----------------------------------------------------------------------------------------------

int cmd_setup(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("setup", words, 1, {}, 1, status);
    if (!args) return status;
    if (args->positional.empty()) return refuse("setup", "missing the perch ID");
    const std::string& id = args->positional[0];
    if (!valid_id("setup", "perch id", id, status)) return status;
    auto store = open_store("setup", status);
    if (!store) return status;
    PerchRecord record{id, os::parent_pid(), "listen", now_utc(), session_id(), "listener"};
    std::error_code ec;
    store->register_perch(record, ec);
    if (ec) return fail("setup", "cannot register perch " + in_quotes(id), ec);
    say("READY:" + id);
    return ok;
}

int cmd_stop(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("stop", words, 1, {"--all"}, 1, status);
    if (!args) return status;
    bool all = args->has("--all");
    if (all && !args->positional.empty()) return refuse("stop", "give either a perch ID or --all, not both");
    if (!all && args->positional.empty()) return refuse("stop", "missing the perch ID (or --all)");
    if (!all && !valid_id("stop", "perch id", args->positional[0], status)) return status;
    auto store = open_store("stop", status);
    if (!store) return status;
    std::vector<std::string> ids = all ? store->perch_ids() : args->positional;
    for (const std::string& id : ids) {
        if (!store->perch_exists(id)) {
            say("mivo stop: no perch " + in_quotes(id) + " is set up; nothing to stop");
        } else {
            std::error_code ec;
            store->set_offline(id, ec);
            if (ec) return fail("stop", "cannot take perch " + in_quotes(id) + " offline", ec);
            store->wake_polls(id);  // a waiting poll sees its perch offline and ends
        }
        if (!all) say("STOPPED:" + id);
    }
    if (all) say("STOPPED:all");
    return ok;
}

int cmd_list(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("list", words, 1, {"--all"}, 0, status);
    if (!args) return status;
    auto store = open_store("list", status);
    if (!store) return status;
    bool all = args->has("--all");
    std::string out;
    for (const std::string& id : store->perch_ids()) {
        bool online = store->is_ready(id);
        if (all) out += id + (online ? "\tonline\n" : "\toffline\n");
        else if (online) out += id + "\n";
    }
    if (out.empty()) {
        say(all ? "No listeners." : "No online listeners. Pass --all to include offline.");
        return ok;
    }
    write_stdout(out);
    return std::fflush(stdout) == 0 ? ok : failed;
}

int cmd_reboot(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("reboot", words, 1, {}, 1, status);
    if (!args) return status;
    std::optional<std::string> given;
    if (!optional_id(*args, 0, "reboot", "perch id", given, status)) return status;
    auto store = open_store("reboot", status);
    if (!store) return status;
    std::string why;
    auto self = resolve_self(*store, given, why);
    if (!self) return unresolved("reboot", why, "Name the perch to reboot: mivo reboot ID.");
    if (!store->perch_exists(*self))
        return no_perch("reboot", *self, "no perch " + in_quotes(*self) + " is set up; use mivo setup " + *self);
    PerchRecord record = store->read_record(*self).value_or(PerchRecord{});
    record.mivo_id = *self;
    record.pid = os::parent_pid();
    record.started = now_utc();
    record.state = "listener";
    if (std::string session = session_id(); !session.empty()) record.session_id = session;
    std::error_code ec;
    store->register_perch(record, ec);
    if (ec) return fail("reboot", "cannot register perch " + in_quotes(*self), ec);
    say("REBOOTED:" + *self);
    say("READY:" + *self);
    return ok;
}

// ---- messages ---------------------------------------------------------------------------------------------

// deliver and send: the same message path, differing in which targets they accept and whether they wake.
int cmd_message(const std::vector<std::string>& words, bool is_send) {
    const char* command = is_send ? "send" : "deliver";
    int status = ok;
    auto args = is_send ? parse(command, words, 1, {"--deferred"}, 2, status) : parse(command, words, 1, {}, 2, status);
    if (!args) return status;
    if (args->positional.empty()) return refuse(command, "missing the TARGET perch");
    const std::string& target = args->positional[0];
    if (!valid_id(command, "target", target, status)) return status;
    std::optional<std::string> given;
    if (!optional_id(*args, 1, command, "sender", given, status)) return status;
    auto store = open_store(command, status);
    if (!store) return status;
    std::string why;
    auto sender = resolve_self(*store, given, why);
    if (!sender) {
        return unresolved(command, why,
                          is_send ? "Name the sender: mivo send TARGET FROM, or set MIVO_SESSION_ID to your session."
                                  : "Name the sender: mivo deliver TARGET FROM; to send as your session's perch, "
                                    "use mivo send with MIVO_SESSION_ID set.");
    }
    // deliver hands to a perch that is listening now; send also queues for one that is offline, to be read at
    // its next poll.
    if (is_send ? !store->perch_exists(target) : !store->is_ready(target)) {
        return no_perch(command, target,
                        is_send ? "no perch " + in_quotes(target) + " is set up"
                                : "perch " + in_quotes(target) + " is not online (set it up first, or queue with mivo send)");
    }
    std::string body = read_stdin();
    bool deferred = is_send && args->has("--deferred");
    std::error_code ec;
    store->spool(target, *sender, body, deferred, ec);
    if (ec) return fail(command, "cannot queue the message for " + in_quotes(target), ec);
    if (!deferred) store->wake_polls(target);
    say("SENT:" + target);
    return ok;
}

int cmd_reply(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("reply", words, 1, {}, 2, status);
    if (!args) return status;
    if (args->positional.empty()) return refuse("reply", "missing the TARGET perch");
    const std::string& target = args->positional[0];
    if (!valid_id("reply", "target", target, status)) return status;
    std::optional<std::string> given;
    if (!optional_id(*args, 1, "reply", "perch id", given, status)) return status;
    auto store = open_store("reply", status);
    if (!store) return status;
    std::string why;
    auto self = resolve_self(*store, given, why);
    if (!self) return unresolved("reply", why, "Name your perch: mivo reply TARGET MY_ID.");
    if (!store->perch_exists(*self) || !store->has_sender(*self, target)) {
        say("NO_MESSAGES:" + *self);
        say("mivo reply: perch " + in_quotes(*self) + " has received no message from " + in_quotes(target));
        return failed;
    }
    if (!store->perch_exists(target))
        return no_perch("reply", target, "no perch " + in_quotes(target) + " is set up any more");
    std::string body = read_stdin();
    std::error_code ec;
    store->spool(target, *self, body, false, ec);
    if (ec) return fail("reply", "cannot queue the reply for " + in_quotes(target), ec);
    store->wake_polls(target);
    say("REPLIED:" + target);
    return ok;
}

// Removes handed-over messages on a few threads of its own, while later messages are still being printed.
// Removing a file whose blocks already reached the disk waits on the disk (a fraction of a millisecond to
// milliseconds on a busy CI disk); several removers overlap those waits instead of adding them up.
// A handful of messages is removed by the poll itself at the end; only a long hand-over starts the threads.
class Remover {
public:
    ~Remover() { finish(); }

    void add(std::vector<fs::path> paths) {
        std::lock_guard lock(mutex_);
        for (fs::path& path : paths) pending_.push_back(std::move(path));
        if (threads_.empty() && pending_.size() >= 64) start();
        more_.notify_all();
    }

    // Returns once every path given has been removed (or could not be).
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            more_.notify_all();
        }
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        std::error_code ignored;
        for (const fs::path& path : pending_) fs::remove(path, ignored);
        pending_.clear();
    }

private:
    void start() {
        for (int i = 0; i < 8; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, or none: finish() removes what is left itself
            }
        }
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return closing_ || !pending_.empty(); });
            if (pending_.empty()) return;
            fs::path path = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            std::error_code ignored;
            fs::remove(path, ignored);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<fs::path> pending_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Prints everything queued for `id`, oldest first, claiming each message before it is printed so that a
// message goes to exactly one poll. Returns how many were handed over, or nullopt when output failed (what
// was claimed and not yet flushed goes back to the inbox).
std::optional<std::size_t> hand_over(const Store& store, const std::string& id) {
    std::vector<fs::path> unflushed;
    std::size_t count = 0;
    Remover remover;
    auto settle = [&]() -> bool {
        if (std::fflush(stdout) != 0) {
            for (const fs::path& claimed : unflushed) store.unclaim(id, claimed);
            unflushed.clear();
            return false;
        }
        remover.add(std::move(unflushed));
        unflushed.clear();
        return true;
    };
    for (const std::string& name : store.queued(id)) {
        std::error_code ec;
        auto claimed = store.claim(id, name, ec);
        if (ec) {
            say("mivo poll: cannot take message " + name + ": " + ec.message());
            continue;
        }
        if (!claimed) continue;  // another poll has it
        auto stored = read_file(*claimed, ec);
        if (!stored) {
            store.unclaim(id, *claimed);
            say("mivo poll: cannot read message " + name + ": " + ec.message());
            continue;
        }
        unflushed.push_back(*claimed);
        if (!write_stdout(frame_message(reply_marker, parse_message(*stored)))) {
            settle();
            return std::nullopt;
        }
        ++count;
        if (unflushed.size() >= 512 && !settle()) return std::nullopt;
    }
    if (!settle()) return std::nullopt;
    return count;
}

int cmd_poll(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("poll", words, 1, {"--setup", "--once"}, 1, status);
    if (!args) return status;
    bool setup = args->has("--setup");
    bool once = args->has("--once");
    std::optional<std::string> given;
    if (!optional_id(*args, 0, "poll", "perch id", given, status)) return status;
    if (!given && setup) return refuse("poll", "--setup needs the perch ID");
    auto store = open_store("poll", status);
    if (!store) return status;
    std::string why;
    auto self = resolve_self(*store, given, why);
    if (!self) return unresolved("poll", why, "Name the perch to poll: mivo poll ID.");
    const std::string& id = *self;
    std::error_code ec;
    if (setup) {
        store->register_perch(PerchRecord{id, os::current_pid(), "listen", now_utc(), session_id(), "listener"}, ec);
        if (ec) return fail("poll", "cannot register perch " + in_quotes(id), ec);
        say("READY:" + id);
    } else if (!store->is_ready(id)) {
        return no_perch("poll", id, "perch " + in_quotes(id) + " is not online (use mivo setup, or poll --setup)");
    }
    store->recover_claims(id);

    // The wake port is registered before the inbox is first read: a message that lands after that read
    // finds the port and wakes us, one that lands before it is seen by the read.
    auto listener = wake::Listener::open(ec);
    if (!listener) return fail("poll", "cannot open the wake port", ec);
    fs::path wake_entry = store->register_wake(id, listener->port(), ec);
    if (ec) return fail("poll", "cannot register the wake port", ec);
    struct Unregister {
        fs::path entry;
        ~Unregister() {
            std::error_code ignored;
            fs::remove(entry, ignored);
        }
    } unregister{wake_entry};

    bool hand_now = true;
    bool announced = false;
    for (;;) {
        if (hand_now) {
            auto handed = hand_over(*store, id);
            if (!handed) {
                say("mivo poll: cannot write to standard output; the messages stay queued");
                return failed;
            }
            if (*handed > 0 && once) return ok;
        }
        if (!store->is_ready(id)) {
            say("STOPPED:" + id);
            return ok;
        }
        if (!announced) {
            // From here on every message wakes us: a caller may start sending.
            say("WAITING:" + id);
            announced = true;
        }
        bool woken = listener->wait(poll_recheck, ec);
        if (ec) return fail("poll", "waiting for messages failed", ec);
        hand_now = woken;
        if (!woken) {
            // Quiet for a long time: hand over only if something that should have woken us is waiting.
            for (const std::string& name : store->queued(id)) hand_now = hand_now || !Store::is_deferred(name);
        }
    }
}

// ---- sessions ---------------------------------------------------------------------------------------------

int cmd_session_resume(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("session-resume", words, 1, {}, 0, status);
    if (!args) return status;
    auto store = open_store("session-resume", status);
    if (!store) return status;
    std::string out;
    for (const std::string& id : store->perch_ids()) {
        if (!store->is_ready(id)) continue;
        auto record = store->read_record(id);
        if (record && record->state == "working") continue;  // workers belong to their parent's session
        out += id + "\n";
    }
    write_stdout(out);
    return std::fflush(stdout) == 0 ? ok : failed;
}

int cmd_cleanup_session(const std::vector<std::string>& words) {
    int status = ok;
    auto args = parse("cleanup-session", words, 1, {}, 0, status);
    if (!args) return status;
    auto store = open_store("cleanup-session", status);
    if (!store) return status;
    std::size_t removed = 0;
    for (const std::string& id : store->perch_ids()) {
        auto record = store->read_record(id);
        // Only a record that names its owner, and an owner known to be gone, is cleaned; so is nothing that a
        // poll still listens for.
        if (!record || os::process_liveness(record->pid) != os::Liveness::gone || store->has_live_wake(id))
            continue;
        std::error_code ec;
        if (std::size_t pending = store->count_pending(id); pending > 0) {
            // Queued messages were acknowledged to their senders: keep them, just take the perch offline.
            store->set_offline(id, ec);
            say("OFFLINE:" + id + " (" + std::to_string(pending) + " queued messages kept)");
            continue;
        }
        store->remove_perch(id, ec);
        if (ec) {
            say("mivo cleanup-session: cannot remove perch " + in_quotes(id) + ": " + ec.message());
            continue;
        }
        say("REMOVED:" + id);
        ++removed;
    }
    say("CLEANED:" + std::to_string(removed));
    return ok;
}

// ---- live -------------------------------------------------------------------------------------------------

// The caller's perch for a live command: resolved, and required to exist.
std::optional<std::string> live_self(const Store& store, std::string_view command,
                                     const std::optional<std::string>& given, int& status) {
    std::string why;
    auto self = resolve_self(store, given, why);
    if (!self) {
        status = unresolved(command, why, "Name your perch: mivo " + std::string(command) + " ID.");
        return std::nullopt;
    }
    if (!store.perch_exists(*self)) {
        status = no_perch(command, *self, "no perch " + in_quotes(*self) + " is set up; use mivo setup " + *self);
        return std::nullopt;
    }
    return self;
}

int cmd_commune(const std::vector<std::string>& words) {
    const char* command = "live commune";
    int status = ok;
    auto args = parse(command, words, 2, {}, 1, status);
    if (!args) return status;
    std::optional<std::string> given;
    if (!optional_id(*args, 0, command, "perch id", given, status)) return status;
    auto store = open_store(command, status);
    if (!store) return status;
    auto self = live_self(*store, command, given, status);
    if (!self) return status;
    std::string body = read_stdin();
    std::error_code ec;
    store->append_commune(*self, body, ec);
    if (ec) return fail(command, "cannot add to the commune log", ec);
    say("COMMUNED:" + *self);
    return ok;
}

int cmd_psyche_download(const std::vector<std::string>& words) {
    const char* command = "live psyche-download";
    int status = ok;
    auto args = parse(command, words, 2, {}, 1, status);
    if (!args) return status;
    std::optional<std::string> given;
    if (!optional_id(*args, 0, command, "perch id", given, status)) return status;
    auto store = open_store(command, status);
    if (!store) return status;
    auto self = live_self(*store, command, given, status);
    if (!self) return status;
    fs::path cursor_file = store->perch_dir(*self) / "psyche_cursor";
    std::error_code ec;
    std::string cursor = read_file(cursor_file, ec).value_or("");
    std::string last;
    std::size_t count = 0;
    for (const std::string& name : store->commune_entries()) {
        if (name <= cursor) continue;
        auto stored = read_file(store->commune_dir() / os::path_from_utf8(name), ec);
        if (!stored) continue;
        if (!write_stdout(frame_message(commune_marker, parse_message(*stored)))) break;
        last = name;
        ++count;
    }
    if (std::fflush(stdout) != 0) return fail(command, "cannot write to standard output", std::error_code(EIO, std::generic_category()));
    if (!last.empty()) {
        store->replace_file(cursor_file, last, ec);
        if (ec) return fail(command, "cannot remember what was downloaded", ec);
    }
    say("DOWNLOADED:" + *self + " (" + std::to_string(count) + " new commune entries)");
    return ok;
}

int cmd_signoff(const std::vector<std::string>& words) {
    const char* command = "live signoff";
    int status = ok;
    auto args = parse(command, words, 2, {}, 2, status);
    if (!args) return status;
    bool announce = true;
    std::optional<std::string> given;
    auto& positional = args->positional;
    std::size_t next = 0;
    if (next < positional.size() && (positional[next] == "true" || positional[next] == "false"))
        announce = positional[next++] == "true";
    if (next < positional.size()) {
        given = positional[next++];
        if (!valid_id(command, "perch id", *given, status)) return status;
    }
    if (next < positional.size()) return refuse(command, "unexpected argument " + in_quotes(positional[next]));
    auto store = open_store(command, status);
    if (!store) return status;
    auto self = live_self(*store, command, given, status);
    if (!self) return status;
    std::error_code ec;
    if (announce) {
        store->append_commune(*self, *self + " signed off\n", ec);
        if (ec) return fail(command, "cannot add to the commune log", ec);
    }
    store->set_offline(*self, ec);
    if (ec) return fail(command, "cannot take perch " + in_quotes(*self) + " offline", ec);
    store->wake_polls(*self);
    say("SIGNED_OFF:" + *self);
    return ok;
}

int usage(bool asked) {
    std::FILE* stream = asked ? stdout : stderr;
    std::fputs(help_text, stream);
    std::fflush(stream);
    return bad_command_line;
}

}  // namespace

int run(const std::vector<std::string>& words) {
    if (words.empty()) return usage(false);
    const std::string& command = words[0];
    if (command == "--help" || command == "-h" || command == "help") return usage(true);
    for (const std::string& word : words)
        if (word == "--help" || word == "-h") return usage(true);
    if (command == "setup") return cmd_setup(words);
    if (command == "stop") return cmd_stop(words);
    if (command == "list") return cmd_list(words);
    if (command == "reboot") return cmd_reboot(words);
    if (command == "deliver") return cmd_message(words, false);
    if (command == "send") return cmd_message(words, true);
    if (command == "reply") return cmd_reply(words);
    if (command == "poll") return cmd_poll(words);
    if (command == "session-resume") return cmd_session_resume(words);
    if (command == "cleanup-session") return cmd_cleanup_session(words);
    if (command == "live" && words.size() > 1) {
        if (words[1] == "commune") return cmd_commune(words);
        if (words[1] == "psyche-download") return cmd_psyche_download(words);
        if (words[1] == "signoff") return cmd_signoff(words);
    }
    say("mivo: unknown command " + in_quotes(command + (command == "live" && words.size() > 1 ? " " + words[1] : "")));
    return usage(false);
}

}  // namespace mivo
