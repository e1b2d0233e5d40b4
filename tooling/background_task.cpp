#include "tooling/background_task.h"

namespace tooling {

BackgroundTask::BackgroundTask(std::function<void()> work) : done_(std::make_shared<Done>()) {
    thread_ = std::thread([done = done_, work = std::move(work)] {
        work();
        std::lock_guard lock(done->mutex);
        done->finished = true;
        done->changed.notify_all();
    });
}

BackgroundTask& BackgroundTask::operator=(BackgroundTask&& other) noexcept {
    if (this != &other) {
        release();
        done_ = std::move(other.done_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool BackgroundTask::wait_until(Deadline deadline) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(done_->mutex);
        if (deadline) {
            if (!done_->changed.wait_until(lock, *deadline, [&] { return done_->finished; })) return false;
        } else {
            done_->changed.wait(lock, [&] { return done_->finished; });
        }
    }
    thread_.join();
    return true;
}

void BackgroundTask::release() noexcept {
    if (!thread_.joinable()) return;
    bool finished;
    {
        std::lock_guard lock(done_->mutex);
        finished = done_->finished;
    }
    if (finished) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

}  // namespace tooling
