// live commune, live psyche-download, live signoff: the shared commune log.
#include "commands.h"
#include "message.h"

namespace mivo {

namespace {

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

// The caller of live commune and live psyche-download, which both take nothing but an optional perch id.
struct LiveCaller {
    Store store;
    std::string self;
};

std::optional<LiveCaller> live_caller(const char* command, const Words& words, int& status) {
    auto args = parse(command, words, 2, {}, 1, status);
    if (!args) return std::nullopt;
    std::optional<std::string> given;
    if (!optional_id(*args, 0, command, "perch id", given, status)) return std::nullopt;
    auto store = open_store(command, status);
    if (!store) return std::nullopt;
    auto self = live_self(*store, command, given, status);
    if (!self) return std::nullopt;
    return LiveCaller{std::move(*store), std::move(*self)};
}

}  // namespace

int cmd_commune(const Words& words) {
    const char* command = "live commune";
    int status = ok;
    auto caller = live_caller(command, words, status);
    if (!caller) return status;
    auto& [store, self] = *caller;
    std::error_code ec;
    store.append_commune(self, stdin_body(), ec);
    if (ec) return fail(command, "cannot add to the commune log", ec);
    say("COMMUNED:" + self);
    return ok;
}

int cmd_psyche_download(const Words& words) {
    const char* command = "live psyche-download";
    int status = ok;
    auto caller = live_caller(command, words, status);
    if (!caller) return status;
    auto& [store, self] = *caller;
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

int cmd_signoff(const Words& words) {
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
        std::string text = *self + " signed off\n";
        store->append_commune(*self, body_from(text), ec);
        if (ec) return fail(command, "cannot add to the commune log", ec);
    }
    store->set_offline(*self, ec);
    if (ec) return fail(command, "cannot take perch " + in_quotes(*self) + " offline", ec);
    store->wake_polls(*self);
    say("SIGNED_OFF:" + *self);
    return ok;
}

}  // namespace mivo
