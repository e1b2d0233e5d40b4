// What the POSIX process unit takes from Linux alone: adopting the orphans of what we start, finding our
// children again, and waiting for a child's end with a timeout. Only process_posix.cpp includes this.
#pragma once

#include <sys/types.h>
#include <system_error>
#include <vector>

namespace platform::linux_only {

// Makes this process the subreaper of everything it starts (once per process): a grandchild whose parent
// ends, even one that left its process group with setsid(), becomes our child instead of init's.
void become_subreaper();

// One child of this process, as /proc showed it.
struct OwnChild {
    pid_t pid = 0;
    pid_t group = 0;     // its process group, whoever leads it
    bool ended = false;  // a zombie: it has ended and waits to be reaped
};

// Every child of this process: those it started and the orphans adopted above, running or ended. A child
// that starts or ends while the list is read may be missed.
std::vector<OwnChild> own_children();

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
