// The command line: the table of commands, from which dispatch, the help text and each command's opening
// (its arguments checked, the store opened, the caller's perch found) all come. The commands themselves live
// in one file per group (perch_commands.cpp, message_commands.cpp, poll_command.cpp, session_commands.cpp,
// live_commands.cpp).
#include "cli.h"

#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace mivo {

namespace {

// One command's words after its name: positionals in order, and the options it accepts.
struct Arguments {
    std::vector<std::string> positional;
    std::set<std::string> options;
    bool has(const char* option) const { return options.count(option) != 0; }
};

// Nullopt when refused (an unknown option, more than `max_positional` positionals), the reason said.
std::optional<Arguments> parse(std::string_view command, const Words& words, std::size_t first,
                               const std::vector<std::string_view>& accepted, std::size_t max_positional) {
    Arguments result;
    bool options_done = false;
    for (std::size_t i = first; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!options_done && word == "--") {
            options_done = true;
        } else if (!options_done && word.size() > 1 && word[0] == '-') {
            bool known = false;
            for (std::string_view option : accepted) known = known || word == option;
            if (!known) {
                refuse(command, "unknown option " + in_quotes(word));
                return std::nullopt;
            }
            result.options.insert(word);
        } else {
            result.positional.push_back(word);
        }
    }
    if (result.positional.size() > max_positional) {
        refuse(command, "unexpected argument " + in_quotes(result.positional[max_positional]));
        return std::nullopt;
    }
    return result;
}

// One positional argument, in the order the command line gives them.
struct Argument {
    enum class Kind {
        perch,   // an id of some perch: `what` names it when it is refused
        caller,  // the caller's own perch; when left out it is found through the session
        choice,  // a word from a small set (`takes` says which); any other word is left to the next argument
    };
    Kind kind = Kind::perch;
    std::string_view what{};
    std::string_view when_missing{};  // the refusal when it is left out; empty when it may be
    bool (*takes)(std::string_view word) = nullptr;
};

// Whether a command acts as its caller's perch, and what that perch must be.
enum class Caller {
    none,
    found,   // found (named, or through the session)
    set_up,  // found, and set up already
};

struct Command {
    std::string_view name{};      // one or two words: "setup", "live commune"
    std::string_view group{};     // the heading it is listed under in the help
    std::string_view synopsis{};  // the left column of its help line: how it is called
    std::string_view summary{};   // the right column: what it does
    std::vector<std::string_view> options{};
    std::vector<Argument> arguments{};
    // A refusal that looks at the words as a whole (options that need or exclude an argument); empty if none.
    std::string_view (*conflict)(const Arguments& args) = nullptr;
    Caller caller = Caller::none;
    std::string_view caller_hint{};  // the way out when the caller's perch cannot be found
    int (*handler)(Call& call) = nullptr;
};

constexpr std::string_view perches = "Perches:";
constexpr std::string_view messages = "Messages (the body is read from standard input):";
constexpr std::string_view sessions = "Sessions:";
constexpr std::string_view live = "Live:";

bool is_boolean(std::string_view word) { return word == "true" || word == "false"; }

std::string_view stop_conflict(const Arguments& args) {
    bool all = args.has("--all");
    if (all && !args.positional.empty()) return "give either a perch ID or --all, not both";
    if (!all && args.positional.empty()) return "missing the perch ID (or --all)";
    return {};
}

std::string_view poll_conflict(const Arguments& args) {
    if (args.has("--setup") && args.positional.empty()) return "--setup needs the perch ID";
    return {};
}

using Kind = Argument::Kind;

// The id of some perch, required (refused with `when_missing` when left out) or not.
Argument perch_id(std::string_view what, std::string_view when_missing = {}) {
    return {.kind = Kind::perch, .what = what, .when_missing = when_missing};
}
// The caller's own perch, named outright.
Argument own_id(std::string_view what) { return {.kind = Kind::caller, .what = what}; }

const std::vector<Command>& commands() {
    static const std::vector<Command> table{
        {.name = "setup",
         .group = perches,
         .synopsis = "setup ID",
         .summary = "register perch ID and mark it online",
         .arguments = {perch_id("perch id", "missing the perch ID")},
         .handler = cmd_setup},
        {.name = "stop",
         .group = perches,
         .synopsis = "stop ID | stop --all",
         .summary = "mark a perch (or every perch) offline; ends its waiting polls",
         .options = {"--all"},
         .arguments = {perch_id("perch id")},
         .conflict = stop_conflict,
         .handler = cmd_stop},
        {.name = "list",
         .group = perches,
         .synopsis = "list [--all]",
         .summary = "online perches (--all: every perch, with its state)",
         .options = {"--all"},
         .handler = cmd_list},
        {.name = "reboot",
         .group = perches,
         .synopsis = "reboot [ID]",
         .summary = "register your perch again, keeping its queued messages",
         .arguments = {own_id("perch id")},
         .caller = Caller::set_up,
         .caller_hint = "Name the perch to reboot: mivo reboot ID.",
         .handler = cmd_reboot},

        {.name = "deliver",
         .group = messages,
         .synopsis = "deliver TARGET [FROM]",
         .summary = "queue a message for an online perch and wake its poll",
         .arguments = {perch_id("target", "missing the TARGET perch"), own_id("sender")},
         .caller = Caller::found,
         .caller_hint = "Name the sender: mivo deliver TARGET FROM; to send as your session's perch, use mivo send "
                        "with MIVO_SESSION_ID set.",
         .handler = cmd_deliver},
        {.name = "send",
         .group = messages,
         .synopsis = "send TARGET [FROM] [--deferred]",
         .summary = "queue a message for a perch; --deferred does not wake its poll",
         .options = {"--deferred"},
         .arguments = {perch_id("target", "missing the TARGET perch"), own_id("sender")},
         .caller = Caller::found,
         .caller_hint = "Name the sender: mivo send TARGET FROM, or set MIVO_SESSION_ID to your session.",
         .handler = cmd_send},
        {.name = "reply",
         .group = messages,
         .synopsis = "reply TARGET [MY_ID]",
         .summary = "answer a perch that has sent you a message",
         .arguments = {perch_id("target", "missing the TARGET perch"), own_id("perch id")},
         .caller = Caller::found,
         .caller_hint = "Name your perch: mivo reply TARGET MY_ID.",
         .handler = cmd_reply},
        {.name = "poll",
         .group = messages,
         .synopsis = "poll [ID] [--setup] [--once]",
         .summary = "print queued messages, waiting for them when there are none",
         .options = {"--setup", "--once"},
         .arguments = {own_id("perch id")},
         .conflict = poll_conflict,
         .caller = Caller::found,
         .caller_hint = "Name the perch to poll: mivo poll ID.",
         .handler = cmd_poll},

        {.name = "session-resume",
         .group = sessions,
         .synopsis = "session-resume",
         .summary = "online perches to resume (workers left out)",
         .handler = cmd_session_resume},
        {.name = "cleanup-session",
         .group = sessions,
         .synopsis = "cleanup-session",
         .summary = "remove the records of perches whose process is gone",
         .handler = cmd_cleanup_session},

        {.name = "live commune",
         .group = live,
         .synopsis = "live commune [ID]",
         .summary = "add the message on standard input to the shared commune log",
         .arguments = {own_id("perch id")},
         .caller = Caller::set_up,
         .caller_hint = "Name your perch: mivo live commune ID.",
         .handler = cmd_commune},
        {.name = "live psyche-download",
         .group = live,
         .synopsis = "live psyche-download [ID]",
         .summary = "print the commune entries your perch has not seen yet",
         .arguments = {own_id("perch id")},
         .caller = Caller::set_up,
         .caller_hint = "Name your perch: mivo live psyche-download ID.",
         .handler = cmd_psyche_download},
        {.name = "live signoff",
         .group = live,
         .synopsis = "live signoff [true|false] [ID]",
         .summary = "go offline; true (the default) also announces it in the commune",
         .arguments = {{.kind = Kind::choice, .takes = is_boolean}, own_id("perch id")},
         .caller = Caller::set_up,
         .caller_hint = "Name your perch: mivo live signoff ID.",
         .handler = cmd_signoff},
    };
    return table;
}

std::string help_text() {
    std::size_t width = 0;
    for (const Command& command : commands()) width = std::max(width, command.synopsis.size() + 2);
    std::string text = "Usage: mivo <command> [arguments]\n";
    std::string_view group;
    for (const Command& command : commands()) {
        if (command.group != group) {
            group = command.group;
            text += "\n" + std::string(group) + "\n";
        }
        text += "  " + std::string(command.synopsis) + std::string(width - command.synopsis.size(), ' ') +
                std::string(command.summary) + "\n";
    }
    text +=
        "\n"
        "Your own perch (FROM, MY_ID, ID) may be left out when MIVO_SESSION_ID names the session of exactly one\n"
        "online, non-worker perch. State lives in $ULM_HOME (default: ~/.ulm).\n";
    return text;
}

int usage(bool asked) {
    std::FILE* stream = asked ? stdout : stderr;
    std::fputs(help_text().c_str(), stream);
    std::fflush(stream);
    return bad_command_line;
}

// Whether `words` begin with the command's name, word for word.
bool called(std::string_view name, const Words& words) {
    for (std::size_t i = 0;; ++i) {
        std::size_t space = name.find(' ');
        if (i >= words.size() || words[i] != name.substr(0, space)) return false;
        if (space == std::string_view::npos) return true;
        name.remove_prefix(space + 1);
    }
}

std::size_t word_count(std::string_view name) { return 1 + std::count(name.begin(), name.end(), ' '); }

// The opening every command shares, then its handler.
int run_command(const Command& command, const Words& words) {
    const std::string_view name = command.name;
    auto args = parse(name, words, word_count(name), command.options, command.arguments.size());
    if (!args) return bad_command_line;
    if (command.conflict) {
        if (std::string_view problem = command.conflict(*args); !problem.empty()) return refuse(name, problem);
    }
    std::vector<std::optional<std::string>> given(command.arguments.size());
    std::optional<std::string> caller;
    std::size_t next = 0;
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        const Argument& argument = command.arguments[i];
        if (next == args->positional.size()) {
            if (!argument.when_missing.empty()) return refuse(name, argument.when_missing);
            continue;
        }
        const std::string& word = args->positional[next];
        if (argument.kind == Kind::choice) {
            if (argument.takes(word)) given[i] = args->positional[next++];
            continue;
        }
        if (std::string problem = id_problem(word); !problem.empty())
            return refuse(name, "invalid " + std::string(argument.what) + " " + in_quotes(word) + ": " + problem);
        given[i] = args->positional[next++];
        if (argument.kind == Kind::caller) caller = given[i];
    }
    if (next < args->positional.size()) return refuse(name, "unexpected argument " + in_quotes(args->positional[next]));

    auto store = open_store(name);
    if (!store) return failed;
    Call call{name, std::move(args->options), std::move(given), std::move(*store), {}};
    if (command.caller != Caller::none) {
        std::string why;
        auto self = resolve_self(call.store, caller, why);
        if (!self) return unresolved(name, why, command.caller_hint);
        if (command.caller == Caller::set_up && !call.store.perch_exists(*self))
            return no_perch(name, *self, "no perch " + in_quotes(*self) + " is set up; use mivo setup " + *self);
        call.self = std::move(*self);
    }
    return command.handler(call);
}

}  // namespace

int run(const Words& words) {
    if (words.empty()) return usage(false);
    if (words[0] == "help") return usage(true);
    for (const std::string& word : words)
        if (word == "--help" || word == "-h") return usage(true);
    for (const Command& command : commands())
        if (called(command.name, words)) return run_command(command, words);
    // A refused word that starts a group of commands ("live ...") is named with the word that follows it.
    std::string refused = words[0];
    for (const Command& command : commands()) {
        if (word_count(command.name) > 1 && command.name.substr(0, command.name.find(' ')) == refused) {
            if (words.size() > 1) refused += " " + words[1];
            break;
        }
    }
    say("mivo: unknown command " + in_quotes(refused));
    return usage(false);
}

}  // namespace mivo
