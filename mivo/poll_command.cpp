// poll: hand over what is queued, then wait for a wake and hand over again, until stopped (or, with --once,
// until something was handed over).
#include "commands.h"
#include "hand_over.h"
#include "wake.h"

#include <chrono>

namespace mivo {

namespace {

// How often a waiting poll looks at its perch on its own: to notice its perch stopped or its store replaced
// behind its back (a stop then cannot reach it), and as a safety net for a wake that was lost. Only messages
// that would have woken it are handed over then. Claims of polls that died are settled on the same beat,
// however many wakes come meanwhile.
constexpr std::chrono::seconds poll_tick{1};

// The poll's wake registration: its listener and the entry that tells senders where it is.
class WakeRegistration {
public:
    WakeRegistration(const Store& store, const Owner& owner) : store_(store), owner_(owner) {}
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
        if (!store_.perch_exists(owner_.perch())) return;
        std::error_code ec;
        enter(ec);
    }

    bool ready() const { return listener_.has_value() && !entry_.empty(); }
    wake::Listener& listener() { return *listener_; }

private:
    void enter(std::error_code& ec) { entry_ = store_.register_wake(owner_, listener_->port(), token_, ec); }
    void unregister() {
        if (entry_.empty()) return;
        std::error_code ignored;
        os::remove_file(entry_, ignored);
    }

    const Store& store_;
    const Owner& owner_;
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

int cmd_poll(Call& call) {
    Store& store = call.store;
    const std::string& id = call.self;
    bool setup = call.has("--setup");
    bool once = call.has("--once");
    std::error_code ec;
    if (setup) {
        store.register_perch(PerchRecord{id, os::current_pid(), "listen", now_utc(), session_id(), "listener"}, ec);
        if (ec) return fail("poll", "cannot register perch " + in_quotes(id), ec);
        say("READY:" + id);
    } else if (!store.is_ready(id)) {
        return no_perch("poll", id, "perch " + in_quotes(id) + " is not online (use mivo setup, or poll --setup)");
    }
    store.check_directories(id, ec);
    if (ec) return fail("poll", "perch " + in_quotes(id) + " cannot be read", ec);
    if (std::string problem = store.privacy_problem(id); !problem.empty()) {
        say("mivo poll: " + problem);
        return failed;
    }
    Owner owner = store.enlist(id, ec);
    if (ec) return fail("poll", "cannot take part in perch " + in_quotes(id), ec);
    store.settle_claims(id, &owner);
    store.sweep_abandoned(id);

    // The wake port is registered before the inbox is first read: a message that lands after that read
    // finds the port and wakes us, one that lands before it is seen by the read. Registering needs room in
    // the store; when there is none, what is queued already is still handed over before we give up.
    WakeRegistration wake(store, owner);
    std::error_code wake_ec;
    wake.open(wake_ec);
    HandedLog log(store, owner);

    bool hand_now = true;
    bool announced = false;
    auto next_settlement = std::chrono::steady_clock::now() + poll_tick;
    for (;;) {
        if (hand_now) {
            auto handed = hand_over(store, owner, log);
            if (!handed) return failed;
            if (*handed > 0 && once) return ok;
        }
        if (wake_ec) return fail("poll", "cannot register the wake port", wake_ec);
        if (!store.is_ready(id)) {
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
            hand_now = wakeful_message_queued(store, id);
        }
        if (std::chrono::steady_clock::now() >= next_settlement) {
            next_settlement = std::chrono::steady_clock::now() + poll_tick;
            if (store.settle_claims(id, &owner) > 0) hand_now = true;
        }
    }
}

}  // namespace mivo
