// live commune, live psyche-download, live signoff: the shared commune log.
#include "commands.h"
#include "message.h"

namespace mivo {

int cmd_commune(Call& call) {
    const std::string_view command = call.command;
    Store& store = call.store;
    const std::string& self = call.self;
    std::error_code ec;
    store.append_commune(self, stdin_body(), ec);
    if (ec) return fail(command, "cannot add to the commune log", ec);
    say("COMMUNED:" + self);
    return ok;
}

int cmd_psyche_download(Call& call) {
    const std::string_view command = call.command;
    Store& store = call.store;
    const std::string& self = call.self;
    fs::path cursor_file = store.perch_dir(self) / "psyche_cursor";
    std::error_code ec;
    std::string cursor = read_small_file(cursor_file, 4096, ec).value_or("");
    std::string last;
    std::size_t count = 0;
    std::optional<CopyResult> failure;
    for (const std::string& name : store.commune_entries()) {
        if (name <= cursor) continue;
        os::File file = os::File::open_regular(store.commune_dir() / os::path_from_utf8(name), ec);
        if (ec) continue;  // gone, or not an entry at all
        CopyResult copied = print_message(file, commune_marker);
        if (copied.outcome == Copied::malformed) {
            // Not a whole entry (cut short, or not the store's): never shown, and never in the way of the rest.
            say("mivo " + std::string(command) + ": skipping commune entry " + name + ": not a whole entry");
            last = name;
            continue;
        }
        if (copied.outcome != Copied::whole) {
            failure = copied;
            break;
        }
        last = name;
        ++count;
    }
    // The cursor moves past what was shown in full, and not one entry further.
    if (!last.empty()) {
        std::error_code cursor_ec;
        store.replace_file(cursor_file, last, cursor_ec);
        if (cursor_ec) return fail(command, "cannot remember what was downloaded", cursor_ec);
    }
    if (failure) {
        return fail(command,
                    failure->outcome == Copied::write_failed ? "cannot write to standard output"
                                                             : "cannot read a commune entry",
                    failure->ec);
    }
    say("DOWNLOADED:" + self + " (" + std::to_string(count) + " new commune entries)");
    return ok;
}

int cmd_signoff(Call& call) {
    const std::string_view command = call.command;
    Store& store = call.store;
    const std::string& self = call.self;
    bool announce = call.argument(0).value_or("true") == "true";
    std::error_code ec;
    if (announce) {
        std::string text = self + " signed off\n";
        store.append_commune(self, body_from(text), ec);
        if (ec) return fail(command, "cannot add to the commune log", ec);
    }
    store.set_offline(self, ec);
    if (ec) return fail(command, "cannot take perch " + in_quotes(self) + " offline", ec);
    store.wake_polls(self);
    say("SIGNED_OFF:" + self);
    return ok;
}

}  // namespace mivo
