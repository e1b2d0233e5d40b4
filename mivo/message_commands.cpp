// deliver, send, reply: queueing a message for a perch and waking its poll.
#include "commands.h"

namespace mivo {

namespace {

// deliver and send: the same message path, differing in which targets they accept and whether they wake.
int queue_message(Call& call, bool is_send) {
    const std::string_view command = call.command;
    Store& store = call.store;
    const std::string& target = *call.argument(0);
    // deliver hands to a perch that is listening now; send also queues for one that is offline, to be read at
    // its next poll.
    if (is_send ? !store.perch_exists(target) : !store.is_ready(target)) {
        return no_perch(
            command, target,
            is_send ? "no perch " + in_quotes(target) + " is set up"
                    : "perch " + in_quotes(target) + " is not online (set it up first, or queue with mivo send)");
    }
    if (!trusted(store, command, target)) return failed;
    bool deferred = is_send && call.has("--deferred");
    std::error_code ec;
    store.spool(target, call.self, stdin_body(), deferred, ec);
    if (ec && os::is_not_found(ec) && !store.perch_exists(target))
        return no_perch(command, target, "perch " + in_quotes(target) + " was removed while the message was written");
    if (ec) return fail(command, "cannot queue the message for " + in_quotes(target), ec);
    if (!deferred) store.wake_polls(target);
    say("SENT:" + target);
    return ok;
}

}  // namespace

int cmd_deliver(Call& call) { return queue_message(call, false); }
int cmd_send(Call& call) { return queue_message(call, true); }

int cmd_reply(Call& call) {
    Store& store = call.store;
    const std::string& target = *call.argument(0);
    const std::string& self = call.self;
    if (!store.perch_exists(self) || !store.has_sender(self, target)) {
        say("NO_MESSAGES:" + self);
        say("mivo reply: perch " + in_quotes(self) + " has received no message from " + in_quotes(target));
        return failed;
    }
    if (!store.perch_exists(target))
        return no_perch("reply", target, "no perch " + in_quotes(target) + " is set up any more");
    if (!trusted(store, "reply", target)) return failed;
    std::error_code ec;
    store.spool(target, self, stdin_body(), false, ec);
    if (ec && os::is_not_found(ec) && !store.perch_exists(target))
        return no_perch("reply", target, "perch " + in_quotes(target) + " was removed while the reply was written");
    if (ec) return fail("reply", "cannot queue the reply for " + in_quotes(target), ec);
    store.wake_polls(target);
    say("REPLIED:" + target);
    return ok;
}

}  // namespace mivo
