// session-resume, cleanup-session: the perches of assistant sessions.
#include "commands.h"

namespace mivo {

int cmd_session_resume(Call& call) {
    Store& store = call.store;
    std::string out;
    for (const std::string& id : store.perch_ids()) {
        if (!store.is_ready(id)) continue;
        bool has_record = os::kind_of(store.perch_dir(id) / "info.json") != os::Kind::missing;
        auto record = store.read_record(id);
        if (has_record && !record) continue;                 // malformed: skipped, as read_record said
        if (record && record->state == "working") continue;  // workers belong to their parent's session
        out += id + "\n";
    }
    return write_out("session-resume", out) ? ok : failed;
}

int cmd_cleanup_session(Call& call) {
    Store& store = call.store;
    store.restore_abandoned_asides();
    std::size_t removed = 0;
    auto keep_offline = [&](const std::string& id) {
        std::error_code ec;
        store.set_offline(id, ec);
        say("OFFLINE:" + id + " (" + std::to_string(store.count_pending(id)) + " queued messages kept)");
    };
    for (const std::string& id : store.perch_ids()) {
        auto record = store.read_record(id);
        // Only a record that names its owner, and an owner known to be gone, is cleaned; so is nothing that a
        // poll still listens for.
        if (!record || os::process_liveness(record->pid) != os::Liveness::gone || store.has_live_owner(id)) continue;
        // Queued messages were acknowledged to their senders: keep them, just take the perch offline.
        if (store.count_pending(id) > 0) {
            keep_offline(id);
            continue;
        }
        test_point("cleanup-checked");
        std::error_code ec;
        switch (store.remove_if_idle(id, ec)) {
        case Store::Removal::removed:
            say("REMOVED:" + id);
            ++removed;
            break;
        case Store::Removal::kept:  // a message (or a poll) arrived meanwhile
            if (ec) say("mivo cleanup-session: perch " + in_quotes(id) + ": " + ec.message());
            if (!store.has_live_owner(id)) keep_offline(id);
            break;
        case Store::Removal::failed:
            say("mivo cleanup-session: perch " + in_quotes(id) +
                " could not be removed in full; it stays: " + ec.message());
            break;
        case Store::Removal::busy:
            say("mivo cleanup-session: cannot remove perch " + in_quotes(id) + ": " + ec.message());
            break;
        }
    }
    say("CLEANED:" + std::to_string(removed));
    return ok;
}

}  // namespace mivo
