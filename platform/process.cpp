#include "platform/process.h"

// The parts of the process interface that do not depend on the OS.
namespace platform {

void end_tree_and_reap(Child& child, std::chrono::steady_clock::duration grace) noexcept {
    std::error_code ignored;
    child.kill_tree(ignored);
    child.wait(std::chrono::steady_clock::now() + grace, ignored);
}

}  // namespace platform
