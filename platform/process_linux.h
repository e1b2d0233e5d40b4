// What the POSIX process unit takes from Linux alone: adopting the orphans of what we start, finding them
// again, and waiting for a child's end with a timeout. Only process_posix.cpp includes this.
#pragma once

#include <set>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace platform::linux_only {

// Makes this process the subreaper of everything it starts (once per process): a grandchild whose parent
// ends, even one that left its process group with setsid(), becomes our child instead of init's.
void become_subreaper();

// Our own children still running (not zombies) whose ids `known` does not hold: the orphans adopted above.
std::vector<pid_t> adopted_orphans(const std::set<pid_t>& known);

// A watch on one child's end, without polling where the kernel offers a pidfd.
class ExitWatch {
public:
    explicit ExitWatch(pid_t pid);
    ~ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // Waits until the child may have ended, at most `timeout_ms`; without a pidfd, a short nap. Errors other
    // than an interruption are reported through `ec`.
    void wait(int timeout_ms, std::error_code& ec);

private:
    int pidfd_ = -1;
};

}  // namespace platform::linux_only
