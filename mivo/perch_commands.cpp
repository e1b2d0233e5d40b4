// setup, stop, list, reboot: a perch's life.
#include "commands.h"

namespace mivo {

int cmd_setup(const Words& words) {
    int status = ok;
    auto args = parse("setup", words, 1, {}, 1, status);
    if (!args) return status;
    if (args->positional.empty()) return refuse("setup", "missing the perch ID");
    const std::string& id = args->positional[0];
    if (!valid_id("setup", "perch id", id, status)) return status;
    auto store = open_store("setup", status);
    if (!store) return status;
    if (!trusted(*store, "setup", id, status)) return status;
    PerchRecord record{id, os::parent_pid(), "listen", now_utc(), session_id(), "listener"};
    std::error_code ec;
    store->register_perch(record, ec);
    if (ec) return fail("setup", "cannot register perch " + in_quotes(id), ec);
    say("READY:" + id);
    return ok;
}

int cmd_stop(const Words& words) {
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

int cmd_list(const Words& words) {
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
    return write_out("list", out) ? ok : failed;
}

int cmd_reboot(const Words& words) {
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

}  // namespace mivo
