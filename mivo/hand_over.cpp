#include "hand_over.h"

#include "commands.h"
#include "message.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mivo {

namespace {

// Removes handed-over claims on a few threads of its own, while later messages are still being printed.
// Removing a file whose blocks already reached the disk waits on the disk (a fraction of a millisecond to
// milliseconds on a busy CI disk); several removers overlap those waits instead of adding them up.
// A handful of messages is removed by the poll itself at the end; only a long hand-over starts the threads.
class Remover {
public:
    ~Remover() { finish(); }

    void add(fs::path path) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(path));
        if (threads_.empty() && !started_ && pending_.size() >= 64) start();
        more_.notify_one();
    }

    // Returns once every path given has been removed (or could not be): true when all were.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            more_.notify_all();
        }
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        for (const fs::path& path : pending_) remove(path);
        pending_.clear();
        return !failed_;
    }

private:
    void start() {
        started_ = true;
        for (int i = 0; i < 8; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, or none: finish() removes what is left itself
            }
        }
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            more_.wait(lock, [&] { return closing_ || !pending_.empty(); });
            if (pending_.empty()) return;
            fs::path path = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            remove(path);
            lock.lock();
        }
    }

    void remove(const fs::path& path) {
        std::error_code ec;
        os::remove_file(path, ec);
        if (ec) failed_ = true;
    }

    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<fs::path> pending_;
    bool closing_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

HandedLog::~HandedLog() { finish(true); }

bool HandedLog::note(const std::string& name) {
    if (unusable_) return false;
    std::error_code ec;
    if (!file_) {
        file_ = os::File::create_new(store_.handed_log(owner_, serial_), ec);
        if (ec) {
            unusable_ = true;  // no room for it: claims are removed one by one instead
            return false;
        }
    }
    file_.write_all(name + "\n", ec);
    if (ec) {
        // A half-written line names no claim; from here on claims are removed one by one.
        unusable_ = true;
        return false;
    }
    return true;
}

void HandedLog::finish(bool all_removed) {
    unusable_ = false;  // the next hand-over tries again: there may be room by then
    if (!file_) return;
    std::error_code ignored;
    file_.close(ignored);
    if (all_removed) os::remove_file(store_.handed_log(owner_, serial_), ignored);
    else ++serial_;
}

std::optional<std::size_t> hand_over(const Store& store, const Owner& owner, HandedLog& log) {
    const std::string& id = owner.perch();
    std::size_t count = 0;
    std::optional<std::size_t> result;
    bool all_removed = true;
    {
        Remover remover;
        fs::path inbox = store.perch_dir(id) / "inbox";
        // A name the store did not make was planted: whatever it is, it is nobody's message.
        for (const std::string& name : store.strangers(id)) {
            store.set_aside(inbox / os::path_from_utf8(name));
            say("mivo poll: set aside inbox entry " + in_quotes(name) + ": not named as a message");
        }
        result = [&]() -> std::optional<std::size_t> {
            for (const os::Entry& entry : store.queued(id)) {
                const std::string& name = entry.name;
                if (entry.kind != os::Kind::regular) {
                    store.set_aside(inbox / os::path_from_utf8(name));
                    say("mivo poll: set aside inbox entry " + in_quotes(name) + ": not a regular file");
                    continue;
                }
                std::error_code ec;
                auto claimed = store.claim(owner, name, ec);
                if (ec) {
                    say("mivo poll: cannot take message " + name + ": " + ec.message());
                    continue;
                }
                if (!claimed) continue;  // another poll has it
                os::File file = os::File::open_regular(*claimed, ec);
                if (ec && os::is_not_regular(ec)) {
                    store.set_aside(*claimed);  // swapped for something else after it was listed
                    say("mivo poll: set aside inbox entry " + in_quotes(name) + ": not a regular file");
                    continue;
                }
                if (ec) {
                    store.unclaim(id, *claimed);
                    say("mivo poll: cannot read message " + name + ": " + ec.message());
                    continue;
                }
                CopyResult copied = print_message(file, reply_marker);
                file.close(ec);
                if (copied.outcome == Copied::malformed) {
                    // Cut short or not ours: never acknowledged whole, so never handed over; kept for a look.
                    store.set_aside(*claimed);
                    say("mivo poll: set aside message " + name + ": not a whole stored message");
                    continue;
                }
                if (copied.outcome != Copied::whole) {
                    store.unclaim(id, *claimed);
                    if (copied.outcome == Copied::write_failed)
                        say("mivo poll: cannot write to standard output (" + copied.ec.message() +
                            "); the messages stay queued");
                    else
                        say("mivo poll: cannot read message " + name + " (" + copied.ec.message() +
                            "); it stays queued");
                    return std::nullopt;
                }
                ++count;
                test_point("poll-printed");
                if (log.note(name)) {
                    remover.add(*claimed);
                } else {
                    std::error_code removal;
                    os::remove_file(*claimed, removal);
                    // Neither logged nor removed (the perch was taken aside meanwhile): remembered, so that
                    // our own settlement removes it rather than queue it again.
                    if (removal) owner.note_handed_unlogged(name);
                }
            }
            return count;
        }();
        all_removed = remover.finish();
    }
    log.finish(all_removed);
    return result;
}

}  // namespace mivo
