// Starting the tool with standard streams the platform layer does not offer: a file opened by path (/dev/full),
// a descriptor of the caller's, or none at all. POSIX only; the contract tests and the figures share it.
#pragma once

#include "tool_harness.h"

#include <string>
#include <vector>

#include <spawn.h>
#include <sys/types.h>

namespace mivo_test {

// The standard streams of a child to be spawned; destroyed however the caller leaves.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    posix_spawn_file_actions_t* get() { return &actions_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Starts the tool in `home` (without a session) with `args`, its standard streams as `actions` sets them up;
// throws when it cannot start.
pid_t spawn_tool(const TempHome& home, const std::vector<std::string>& args, const FileActions& actions);

// Waits for `pid` to end; its exit code, or -1 when a signal ended it.
int wait_for_exit(pid_t pid);

}  // namespace mivo_test
