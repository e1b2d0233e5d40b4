// A background `poll` of the tool: the check starts it, gets control back at once, and later either collects
// its whole output once it has ended, or samples its standard output live while it runs.
#pragma once

#include "platform/pipe.h"
#include "platform/process.h"
#include "tooling/background_task.h"
#include "tooling/isolated_home.h"
#include "tooling/run_record.h"
#include "tooling/stream_bounds.h"
#include "tooling/tool_runner.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tooling {

class LiveCapture;

// One started poll process. Releasing it closes our handles on the process and its pipes but never ends the
// process: only `terminate` does.
class PollChild {
public:
    // Starts the tool with `args`, the home's environment (nothing removed) and the suite's own standard input;
    // standard output and error are piped. A failure to start fails as "START_MESSAGE: OS DESCRIPTION".
    static PollChild launch(const IsolatedHome& home, std::initializer_list<std::string_view> args,
                            std::string_view start_message,
                            std::source_location where = std::source_location::current());

    PollChild(PollChild&&) noexcept = default;
    PollChild& operator=(PollChild&&) noexcept = default;
    PollChild(const PollChild&) = delete;
    PollChild& operator=(const PollChild&) = delete;
    ~PollChild() = default;

    // Drains both pipes to their ends on this thread, then waits for the child. Bounded by the check's deadline
    // (NATIVE_MIVO_TIMEOUT): past it, the child's process tree is ended and the check fails with
    // "WAIT_MESSAGE: timed out after N s". A stream past the capture bound is kept by its head and tail.
    // A wait error fails with "WAIT_MESSAGE: OS DESCRIPTION"; a read error fails as a setup step.
    CapturedRun collect_output(std::string_view wait_message,
                               std::source_location where = std::source_location::current()) &&;

    // Moves standard output to a reader thread that copies it line by line into a shared text. Standard error
    // stays here, open and unread, until this PollChild is released.
    LiveCapture capture_stdout(std::source_location where = std::source_location::current());

    // The exit status once the child has ended, without blocking; nullopt while it runs. A failed query fails
    // the check with "try_wait failed: OS DESCRIPTION".
    std::optional<platform::ExitStatus> try_status(std::source_location where = std::source_location::current());

    // Queries the status every 100 ms until the child has ended (its status) or the deadline is reached
    // (nullopt). The clock is read before every query, so no query happens at or after the deadline.
    std::optional<platform::ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline,
                                                   std::source_location where = std::source_location::current());

    // Ends the child forcibly, then waits for it (bounded by NATIVE_MIVO_TIMEOUT; past it the whole process
    // tree is ended and the wait given up). Every failure is ignored; a live capture's reader is not joined.
    void terminate() noexcept;

private:
    explicit PollChild(platform::Child child);

    // This poll's entry in the check's run records, if the check keeps them; notes how it ended.
    RunRecord* record() const noexcept;
    void note_ending(RunRecord::Ending ending, std::string how, const SharedBytes* out = nullptr,
                     const SharedBytes* err = nullptr) const noexcept;
    // Notes, for the transcript, that the check now judges this poll (note_judged).
    void judged() const noexcept;

    // Shared so that a live capture can end the tree when its output never closes (see join_reader); the
    // check's thread is the only one that ever touches the process.
    std::shared_ptr<platform::Child> child_;
    platform::PipeEnd stdout_;
    platform::PipeEnd stderr_;
    std::optional<std::size_t> record_;
};

// The live copy of one child's standard output: whole lines, each followed by one line feed, appended by a
// reader thread. Releasing it without `join_reader` leaves the reader running on its own until the pipe ends;
// the text is freed by whichever side lets go last.
class LiveCapture {
public:
    LiveCapture(LiveCapture&&) noexcept = default;
    LiveCapture& operator=(LiveCapture&&) noexcept = default;
    ~LiveCapture() = default;

    // A copy of the text captured so far; never waits for the reader.
    StreamText snapshot() const;

    // Waits for the reader to reach the end of the child's standard output. Bounded by NATIVE_MIVO_TIMEOUT:
    // past it (something still holds the pipe after the child has ended), the child's process tree is ended,
    // the reader gets a short grace to see the end of stream, and is otherwise abandoned; it owns the pipe and
    // its share of the text, so that is safe. Never fails: the snapshot afterwards holds whatever was captured.
    // Returns whether the reader was joined.
    bool join_reader();

    // The captured lines, bounded like every captured stream: whole up to the capture bound; past it, the
    // first lines up to half of it, then the latest lines up to about the other half (a longer line alone),
    // and the count of the bytes left out between them (older lines, and any line longer than the bound).
    struct Shared {
        std::mutex mutex;
        std::string head;
        bool head_closed = false;      // once a line went past the head, every later one goes to the tail
        std::deque<std::string> tail;  // blocks of whole lines
        std::size_t tail_size = 0;
        std::uint64_t left_out = 0;

        // `line` with its line feed; taken, a long one as it is.
        void add_line(std::string&& line, std::size_t limit);
    };

private:
    friend class PollChild;
    LiveCapture(std::shared_ptr<Shared> shared, BackgroundTask reader, std::weak_ptr<platform::Child> child,
                std::optional<std::size_t> record)
        : shared_(std::move(shared)), reader_(std::move(reader)), child_(std::move(child)), record_(record) {}

    std::shared_ptr<Shared> shared_;
    BackgroundTask reader_;
    std::weak_ptr<platform::Child> child_;
    std::optional<std::size_t> record_;  // the poll's entry in the check's records
};

// The reader loop, on its own thread: reads `pipe` line by line through an 8 KiB buffer and adds each valid
// UTF-8 line to `shared` (see LiveCapture), bounded by `limit`; a flooding tool is read on to its end, never
// stopped. Exposed for tests of the line rules.
void read_lines_into(platform::PipeEnd& pipe, LiveCapture::Shared& shared, std::size_t limit);

}  // namespace tooling
