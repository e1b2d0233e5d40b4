// The command line: which command runs, and the help text. The commands themselves live in one file per
// group (perch_commands.cpp, message_commands.cpp, poll_command.cpp, session_commands.cpp, live_commands.cpp).
#include "cli.h"

#include "commands.h"

#include <cstdio>

namespace mivo {

namespace {

const char* const help_text =
    "Usage: mivo <command> [arguments]\n"
    "\n"
    "Perches:\n"
    "  setup ID                         register perch ID and mark it online\n"
    "  stop ID | stop --all             mark a perch (or every perch) offline; ends its waiting polls\n"
    "  list [--all]                     online perches (--all: every perch, with its state)\n"
    "  reboot [ID]                      register your perch again, keeping its queued messages\n"
    "\n"
    "Messages (the body is read from standard input):\n"
    "  deliver TARGET [FROM]            queue a message for an online perch and wake its poll\n"
    "  send TARGET [FROM] [--deferred]  queue a message for a perch; --deferred does not wake its poll\n"
    "  reply TARGET [MY_ID]             answer a perch that has sent you a message\n"
    "  poll [ID] [--setup] [--once]     print queued messages, waiting for them when there are none\n"
    "\n"
    "Sessions:\n"
    "  session-resume                   online perches to resume (workers left out)\n"
    "  cleanup-session                  remove the records of perches whose process is gone\n"
    "\n"
    "Live:\n"
    "  live commune [ID]                add the message on standard input to the shared commune log\n"
    "  live psyche-download [ID]        print the commune entries your perch has not seen yet\n"
    "  live signoff [true|false] [ID]   go offline; true (the default) also announces it in the commune\n"
    "\n"
    "Your own perch (FROM, MY_ID, ID) may be left out when MIVO_SESSION_ID names the session of exactly one\n"
    "online, non-worker perch. State lives in $ULM_HOME (default: ~/.ulm).\n";

int usage(bool asked) {
    std::FILE* stream = asked ? stdout : stderr;
    std::fputs(help_text, stream);
    std::fflush(stream);
    return bad_command_line;
}

}  // namespace

int run(const std::vector<std::string>& words) {
    if (words.empty()) return usage(false);
    const std::string& command = words[0];
    if (command == "--help" || command == "-h" || command == "help") return usage(true);
    for (const std::string& word : words)
        if (word == "--help" || word == "-h") return usage(true);
    if (command == "setup") return cmd_setup(words);
    if (command == "stop") return cmd_stop(words);
    if (command == "list") return cmd_list(words);
    if (command == "reboot") return cmd_reboot(words);
    if (command == "deliver") return cmd_message(words, false);
    if (command == "send") return cmd_message(words, true);
    if (command == "reply") return cmd_reply(words);
    if (command == "poll") return cmd_poll(words);
    if (command == "session-resume") return cmd_session_resume(words);
    if (command == "cleanup-session") return cmd_cleanup_session(words);
    if (command == "live" && words.size() > 1) {
        if (words[1] == "commune") return cmd_commune(words);
        if (words[1] == "psyche-download") return cmd_psyche_download(words);
        if (words[1] == "signoff") return cmd_signoff(words);
    }
    say("mivo: unknown command " + in_quotes(command + (command == "live" && words.size() > 1 ? " " + words[1] : "")));
    return usage(false);
}

}  // namespace mivo
