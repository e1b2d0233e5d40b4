// setup, stop, list, reboot: a perch's life.
#include "commands.h"

namespace mivo {

int cmd_setup(Call& call) {
    const std::string& id = *call.argument(0);
    if (!trusted(call.store, "setup", id)) return failed;
    PerchRecord record{id, os::parent_pid(), "listen", now_utc(), session_id(), "listener"};
    std::error_code ec;
    call.store.register_perch(record, ec);
    if (ec) return fail("setup", "cannot register perch " + in_quotes(id), ec);
    say("READY:" + id);
    return ok;
}

int cmd_stop(Call& call) {
    Store& store = call.store;
    bool all = call.has("--all");
    std::vector<std::string> ids = all ? store.perch_ids() : std::vector<std::string>{*call.argument(0)};
    for (const std::string& id : ids) {
        if (!store.perch_exists(id)) {
            say("mivo stop: no perch " + in_quotes(id) + " is set up; nothing to stop");
        } else {
            std::error_code ec;
            store.set_offline(id, ec);
            if (ec) return fail("stop", "cannot take perch " + in_quotes(id) + " offline", ec);
            store.wake_polls(id);  // a waiting poll sees its perch offline and ends
        }
        if (!all) say("STOPPED:" + id);
    }
    if (all) say("STOPPED:all");
    return ok;
}

int cmd_list(Call& call) {
    bool all = call.has("--all");
    std::string out;
    for (const std::string& id : call.store.perch_ids()) {
        bool online = call.store.is_ready(id);
        if (all) out += id + (online ? "\tonline\n" : "\toffline\n");
        else if (online) out += id + "\n";
    }
    if (out.empty()) {
        say(all ? "No listeners." : "No online listeners. Pass --all to include offline.");
        return ok;
    }
    return write_out("list", out) ? ok : failed;
}

int cmd_reboot(Call& call) {
    const std::string& self = call.self;
    PerchRecord record = call.store.read_record(self).value_or(PerchRecord{});
    record.mivo_id = self;
    record.pid = os::parent_pid();
    record.started = now_utc();
    record.state = "listener";
    if (std::string session = session_id(); !session.empty()) record.session_id = session;
    std::error_code ec;
    call.store.register_perch(record, ec);
    if (ec) return fail("reboot", "cannot register perch " + in_quotes(self), ec);
    say("REBOOTED:" + self);
    say("READY:" + self);
    return ok;
}

}  // namespace mivo
