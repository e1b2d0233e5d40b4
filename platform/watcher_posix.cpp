#include "platform/watcher.h"

namespace platform {

// Nothing to outlive: every end short of SIGKILL reaches the run's own handler (see watcher.h).
void serve_as_watcher_if_asked() {}
void start_watcher() noexcept {}
void watch_directory(const std::filesystem::path&) noexcept {}
void forget_directory(const std::filesystem::path&) noexcept {}
void stop_watching() noexcept {}

}  // namespace platform
