// A thread whose end can be awaited with a deadline. A task still running when its handle goes away is left
// to finish on its own (detached): whatever it works on must be owned by the task itself.
#pragma once

#include "tooling/deadline.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tooling {

class BackgroundTask {
public:
    BackgroundTask() = default;
    // Starts `work` on a new thread; throws std::system_error when the thread cannot be created.
    explicit BackgroundTask(std::function<void()> work);
    BackgroundTask(BackgroundTask&&) noexcept = default;
    BackgroundTask& operator=(BackgroundTask&& other) noexcept;
    ~BackgroundTask() { release(); }

    bool valid() const noexcept { return thread_.joinable(); }
    // True once the work has finished (the thread is then joined); false when the deadline came first.
    bool wait_until(Deadline deadline);
    // Joins when finished, else lets the thread run on by itself.
    void release() noexcept;

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    std::shared_ptr<Done> done_;
    std::thread thread_;
};

}  // namespace tooling
