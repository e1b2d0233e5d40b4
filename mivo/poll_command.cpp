// poll: hand over what is queued, then wait for a wake and hand over again, until stopped (or, with --once,
// until something was handed over).
#include "commands.h"
#include "hand_over.h"
#include "wake.h"

#include <chrono>

namespace mivo {

namespace {

// How often a waiting poll looks at its perch on its own: to return what a poll that died had claimed, to
// notice its perch stopped or its store replaced behind its back (a stop then cannot reach it), and as a
// safety net for a wake that was lost. Only messages that would have woken it are handed over then.
constexpr std::chrono::seconds poll_tick{1};

// The poll's wake registration: its listener and the entry that tells senders where it is.
class WakeRegistration {
public:
    WakeRegistration(const Store& store, std::string id) : store_(store), id_(std::move(id)) {}
    ~WakeRegistration() { unregister(); }
    WakeRegistration(const WakeRegistration&) = delete;
    WakeRegistration& operator=(const WakeRegistration&) = delete;

    void open(std::error_code& ec) {
        std::string token = os::random_token(ec);
        if (ec) return;
        listener_ = wake::Listener::open(token, ec);
        if (ec) return;
        token_ = std::move(token);
        enter(ec);
    }

    // Writes the entry again when it vanished (the store was removed and made anew) and the perch is there.
    void renew() {
        if (!listener_ || (!entry_.empty() && os::kind_of(entry_) != os::Kind::missing)) return;
        if (!store_.perch_exists(id_)) return;
        std::error_code ec;
        enter(ec);
    }

    bool ready() const { return listener_.has_value() && !entry_.empty(); }
    wake::Listener& listener() { return *listener_; }

private:
    void enter(std::error_code& ec) { entry_ = store_.register_wake(id_, listener_->port(), token_, ec); }
    void unregister() {
        if (entry_.empty()) return;
        std::error_code ignored;
        os::remove_file(entry_, ignored);
    }

    const Store& store_;
    std::string id_;
    std::string token_;
    std::optional<wake::Listener> listener_;
    fs::path entry_;
};

bool wakeful_message_queued(const Store& store, const std::string& id) {
    for (const os::Entry& entry : store.queued(id))
        if (!Store::is_deferred(entry.name)) return true;
    return false;
}

}  // namespace

int cmd_poll(const Words& words) {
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
    store->check_directories(id, ec);
    if (ec) return fail("poll", "perch " + in_quotes(id) + " cannot be read", ec);
    // Nothing is ours yet: claims under our id were left by a dead process that had it before us.
    store->recover_claims(id, true);
    store->sweep_abandoned(id);

    // The wake port is registered before the inbox is first read: a message that lands after that read
    // finds the port and wakes us, one that lands before it is seen by the read. Registering needs room in
    // the store; when there is none, what is queued already is still handed over before we give up.
    WakeRegistration wake(*store, id);
    std::error_code wake_ec;
    wake.open(wake_ec);
    HandedLog log(*store, id);

    bool hand_now = true;
    bool announced = false;
    for (;;) {
        if (hand_now) {
            auto handed = hand_over(*store, id, log);
            if (!handed) return failed;
            if (*handed > 0 && once) return ok;
        }
        if (wake_ec) return fail("poll", "cannot register the wake port", wake_ec);
        if (!store->is_ready(id)) {
            say("STOPPED:" + id);
            return ok;
        }
        if (!announced) {
            // From here on every message wakes us: a caller may start sending.
            say("WAITING:" + id);
            announced = true;
        }
        bool woken = wake.listener().wait(poll_tick, ec);
        if (ec) return fail("poll", "waiting for messages failed", ec);
        hand_now = woken;
        if (!woken) {
            wake.renew();
            if (store->recover_claims(id, false) > 0) hand_now = true;
            hand_now = hand_now || wakeful_message_queued(*store, id);
        }
    }
}

}  // namespace mivo
