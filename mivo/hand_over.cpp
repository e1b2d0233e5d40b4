#include "hand_over.h"

#include "commands.h"
#include "message.h"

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

    // Returns once every path given has been removed (or could not be).
    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            more_.notify_all();
        }
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
        for (const fs::path& path : pending_) {
            std::error_code ignored;
            os::remove_file(path, ignored);
        }
        pending_.clear();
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
            std::error_code ignored;
            os::remove_file(path, ignored);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable more_;
    std::deque<fs::path> pending_;
    bool closing_ = false;
    bool started_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

HandedLog::~HandedLog() { clear(); }

bool HandedLog::note(const std::string& name) {
    if (unusable_) return false;
    std::error_code ec;
    if (!file_) {
        fs::path path = store_.handed_log(id_);
        os::remove_file(path, ec);  // a leftover of a dead process that had our id, settled at start
        file_ = os::File::create_new(path, ec);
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

void HandedLog::clear() {
    unusable_ = false;  // the next hand-over tries again: there may be room by then
    if (!file_) return;
    std::error_code ignored;
    file_.close(ignored);
    os::remove_file(store_.handed_log(id_), ignored);
}

std::optional<std::size_t> hand_over(const Store& store, const std::string& id, HandedLog& log) {
    std::size_t count = 0;
    std::optional<std::size_t> result;
    {
        Remover remover;
        fs::path inbox = store.perch_dir(id) / "inbox";
        result = [&]() -> std::optional<std::size_t> {
            for (const os::Entry& entry : store.queued(id)) {
                const std::string& name = entry.name;
                if (entry.kind != os::Kind::regular) {
                    store.set_aside(inbox / os::path_from_utf8(name));
                    say("mivo poll: set aside inbox entry " + in_quotes(name) + ": not a regular file");
                    continue;
                }
                std::error_code ec;
                auto claimed = store.claim(id, name, ec);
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
                if (log.note(name)) {
                    remover.add(*claimed);
                } else {
                    std::error_code ignored;
                    os::remove_file(*claimed, ignored);
                }
            }
            return count;
        }();
    }  // every claim removed
    log.clear();
    return result;
}

}  // namespace mivo
