/*
 * Starts the tool as a child process with a hand-built environment and argument list, then
 * collects its exit status by pid. Each pid from the first function should go to the second once,
 * or the ended child stays a zombie.
 */
#include "spawn_posix.h"

#include <cerrno>
#include <stdexcept>
#include <string_view>

#include <sys/wait.h>

extern char** environ;

namespace mivo_test {

pid_t spawn_tool(const TempHome& home, const std::vector<std::string>& args, const FileActions& actions) {
    // Our environment without the variables the home sets, then the home's own.
    std::vector<std::string> env_text;
    // The '=' in each prefix makes the whole name match: HOME=/x is dropped, HOMEPATH=/x is kept.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        bool ours = false;
        for (const char* name : {"HOME=", "USERPROFILE=", "ULM_HOME=", "MIVO_SESSION_ID="})
            ours = ours || text.starts_with(name);
        if (!ours) env_text.emplace_back(text);
    }
    // A change without a value adds nothing, so a variable dropped above stays unset.
    for (const auto& change : home.environment(std::nullopt))
        if (change.value) env_text.push_back(change.name + "=" + *change.value);
    std::vector<char*> envp;
    // These pointers reach into env_text, which must not grow or change from here until the spawn.
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{tool_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, tool_path().c_str(), actions.get(), nullptr, argv.data(), envp.data()) != 0)
        throw std::runtime_error("cannot start the tool");
    return pid;
}

int wait_for_exit(pid_t pid) {
    int status = 0;
    // A signal handled here can interrupt the wait while the child still runs, so wait again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mivo_test
