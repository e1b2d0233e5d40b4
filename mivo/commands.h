// The commands of the tool, one file per group as the help text groups them, and what they share: argument
// parsing, the messages and exit statuses, finding the store and the caller's own perch.
#pragma once

#include "store.h"

#include <initializer_list>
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

// perch_commands.cpp
int cmd_setup(const Words& words);
int cmd_stop(const Words& words);
int cmd_list(const Words& words);
int cmd_reboot(const Words& words);
// message_commands.cpp
int cmd_message(const Words& words, bool is_send);  // deliver and send
int cmd_reply(const Words& words);
// poll_command.cpp
int cmd_poll(const Words& words);
// session_commands.cpp
int cmd_session_resume(const Words& words);
int cmd_cleanup_session(const Words& words);
// live_commands.cpp
int cmd_commune(const Words& words);
int cmd_psyche_download(const Words& words);
int cmd_signoff(const Words& words);

// ---- shared by the commands (command_support.cpp) ---------------------------------------------------------

// One line on standard error.
void say(std::string_view line);
// A wrong command line: the problem and the pointer to the help; returns bad_command_line.
int refuse(std::string_view command, std::string_view problem);
// A command that could not be carried out; returns failed.
int fail(std::string_view command, std::string_view what, const std::error_code& ec);
std::string in_quotes(std::string_view id);

// One command's arguments: positionals in order, and the options it accepts.
struct Arguments {
    std::vector<std::string> positional;
    std::set<std::string> options;
    bool has(const char* option) const { return options.count(option) != 0; }
};

std::optional<Arguments> parse(std::string_view command, const Words& words, std::size_t first,
                               std::initializer_list<const char*> accepted, std::size_t max_positional, int& status);
bool valid_id(std::string_view command, std::string_view what, std::string_view id, int& status);
// The optional perch id at `index` among the positional words, checked like every id; false (with `status`
// set) when it is invalid, and an empty `id` when it was not given.
bool optional_id(const Arguments& args, std::size_t index, std::string_view command, std::string_view what,
                 std::optional<std::string>& id, int& status);

std::optional<Store> open_store(std::string_view command, int& status);
// False (with the reason said and `status` set) when a directory of the store, or of perch `id`, may not be
// trusted: owned by someone else, or writable by group or others.
bool trusted(const Store& store, std::string_view command, std::optional<std::string_view> id, int& status);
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
