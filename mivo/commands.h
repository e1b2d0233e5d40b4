// The commands of the tool, one file per group as the help text groups them, and what they share: the
// messages and exit statuses, finding the store and the caller's own perch. Which commands there are, what
// they take and how their arguments are checked is said once, in the command table of cli.cpp.
#pragma once

#include "store.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo {

constexpr int ok = 0;
constexpr int failed = 1;
constexpr int bad_command_line = 2;

constexpr std::string_view reply_marker = "__REPLY_TO__:";
constexpr std::string_view commune_marker = "__COMMUNE__:";

using Words = std::vector<std::string>;

// A command as its handler gets it: every argument checked, the store found and trusted, and for a command
// that acts as its caller's perch, that perch known. Until then nothing of the store has been written.
struct Call {
    std::string_view command;  // as the messages name it: "send", "live signoff"
    std::set<std::string> options;
    std::vector<std::optional<std::string>> arguments;  // in the table's order; nullopt when left out
    Store store;
    std::string self;  // the caller's perch; empty for a command that does not act as one

    bool has(const char* option) const { return options.count(option) != 0; }
    const std::optional<std::string>& argument(std::size_t index) const { return arguments.at(index); }
};

// Each handler returns the exit status, its reason already said.
// perch_commands.cpp
int cmd_setup(Call& call);
int cmd_stop(Call& call);
int cmd_list(Call& call);
int cmd_reboot(Call& call);
// message_commands.cpp
int cmd_deliver(Call& call);
int cmd_send(Call& call);
int cmd_reply(Call& call);
// poll_command.cpp
int cmd_poll(Call& call);
// session_commands.cpp
int cmd_session_resume(Call& call);
int cmd_cleanup_session(Call& call);
// live_commands.cpp
int cmd_commune(Call& call);
int cmd_psyche_download(Call& call);
int cmd_signoff(Call& call);

// ---- shared by the commands (command_support.cpp) ---------------------------------------------------------

// One line on standard error.
void say(std::string_view line);
// A wrong command line: the problem and the pointer to the help; returns bad_command_line.
int refuse(std::string_view command, std::string_view problem);
// A command that could not be carried out; returns failed.
int fail(std::string_view command, std::string_view what, const std::error_code& ec);
std::string in_quotes(std::string_view id);

// Nullopt when the state directory cannot be found or may not be trusted, the reason said.
std::optional<Store> open_store(std::string_view command);
// False (with the reason said) when a directory of the store, or of perch `id`, may not be trusted: owned by
// someone else, or writable by group or others.
bool trusted(const Store& store, std::string_view command, std::optional<std::string_view> id);
std::string session_id();
std::string now_utc();

// The caller's own perch: the explicit id when one was given, else the one online, non-worker perch whose
// record names the session in MIVO_SESSION_ID. `why` says what went wrong when there is none.
std::optional<std::string> resolve_self(const Store& store, const std::optional<std::string>& explicit_id,
                                        std::string& why);
int unresolved(std::string_view command, const std::string& why, std::string_view hint);
int no_perch(std::string_view command, std::string_view id, std::string_view detail);

// Standard input as a message body, read in bounded chunks as it is stored.
BodySource stdin_body();
// Writes to standard output unbuffered; false (with a line on standard error) when not all of it was taken.
bool write_out(std::string_view command, std::string_view data);

}  // namespace mivo
