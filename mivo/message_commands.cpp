// deliver, send, reply: queueing a message for a perch and waking its poll.
#include "commands.h"

namespace mivo {

// deliver and send: the same message path, differing in which targets they accept and whether they wake.
int cmd_message(const Words& words, bool is_send) {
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
        return no_perch(
            command, target,
            is_send ? "no perch " + in_quotes(target) + " is set up"
                    : "perch " + in_quotes(target) + " is not online (set it up first, or queue with mivo send)");
    }
    if (!trusted(*store, command, target, status)) return status;
    bool deferred = is_send && args->has("--deferred");
    std::error_code ec;
    store->spool(target, *sender, stdin_body(), deferred, ec);
    if (ec && os::is_not_found(ec) && !store->perch_exists(target))
        return no_perch(command, target, "perch " + in_quotes(target) + " was removed while the message was written");
    if (ec) return fail(command, "cannot queue the message for " + in_quotes(target), ec);
    if (!deferred) store->wake_polls(target);
    say("SENT:" + target);
    return ok;
}

int cmd_reply(const Words& words) {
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
    if (!trusted(*store, "reply", target, status)) return status;
    std::error_code ec;
    store->spool(target, *self, stdin_body(), false, ec);
    if (ec && os::is_not_found(ec) && !store->perch_exists(target))
        return no_perch("reply", target, "perch " + in_quotes(target) + " was removed while the reply was written");
    if (ec) return fail("reply", "cannot queue the reply for " + in_quotes(target), ec);
    store->wake_polls(target);
    say("REPLIED:" + target);
    return ok;
}

}  // namespace mivo
