#include "commands.h"

#include <chrono>
#include <cstdio>

namespace mivo {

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

std::optional<Store> open_store(std::string_view command) {
    std::optional<Store> store;
    auto ulm_home = os::get_env("ULM_HOME");
    auto home = os::user_home();
    if (ulm_home && !ulm_home->empty()) store.emplace(os::path_from_utf8(*ulm_home));
    else if (home) store.emplace(os::path_from_utf8(*home) / ".ulm");
    if (!store) {
        say("mivo " + std::string(command) +
            ": cannot find the state directory: set ULM_HOME (or the home directory variable)");
        return std::nullopt;
    }
    if (!trusted(*store, command, std::nullopt)) return std::nullopt;
    return store;
}

bool trusted(const Store& store, std::string_view command, std::optional<std::string_view> id) {
    std::string problem = store.privacy_problem(id);
    if (problem.empty()) return true;
    say("mivo " + std::string(command) + ": " + problem);
    return false;
}

std::string session_id() { return os::get_env("MIVO_SESSION_ID").value_or(""); }

std::string now_utc() {
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return utc_timestamp(seconds.count());
}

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

BodySource stdin_body() {
    return [](char* buffer, std::size_t size, std::error_code& ec) { return os::read_stdin(buffer, size, ec); };
}

bool write_out(std::string_view command, std::string_view data) {
    std::error_code ec;
    os::write_stdout(data, ec);
    if (!ec) return true;
    fail(command, "cannot write to standard output", ec);
    return false;
}

}  // namespace mivo
