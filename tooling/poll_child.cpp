#include "tooling/poll_child.h"

#include "platform/thread.h"
#include "tooling/expect.h"
#include "tooling/stream_bounds.h"
#include "tooling/timeout.h"
#include "tooling/utf8.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace tooling {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_buffer_size = 8 * 1024;
constexpr unsigned status_query_interval_ms = 100;

// Past the bound or the stream limit: end the child with everything it started, reap it, and fail with the
// wait message.
[[noreturn]] void end_tree_and_fail(platform::Child& child, std::string_view wait_message, std::string_view error,
                                    std::source_location where) {
    platform::end_tree_and_reap(child);
    fail_step(wait_message, error, where);
}

}  // namespace

void read_lines_into(platform::PipeEnd& pipe, LiveCapture::Shared& shared, std::size_t limit) {
    char buffer[read_buffer_size];
    std::size_t filled = 0;
    std::size_t pos = 0;
    std::string line;
    for (;;) {
        // One line: up to and including its line feed, or up to the end of the stream. A line longer than the
        // bound is read on to its end but not kept: it is left out whole.
        line.clear();
        std::size_t line_length = 0;
        bool ended_by_lf = false;
        while (!ended_by_lf) {
            if (pos == filled) {
                std::error_code ec;
                filled = pipe.read(buffer, sizeof buffer, ec);
                pos = 0;
                if (ec) return;  // a failed read ends the capture; the unfinished line is dropped
                if (filled == 0) break;
            }
            const char* start = buffer + pos;
            std::size_t available = filled - pos;
            const void* lf = std::memchr(start, '\n', available);
            std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : available;
            line_length += take;
            if (line_length <= limit) {
                line.append(start, take);
            } else {
                std::string().swap(line);
            }
            pos += take;
            ended_by_lf = lf != nullptr;
        }
        if (line_length == 0) return;  // end of stream
        if (line_length > limit) {
            std::lock_guard lock(shared.mutex);
            shared.head_closed = true;
            shared.left_out += line_length;
        } else {
            if (!is_valid_utf8(line)) return;  // the bad line and everything after it are not captured
            if (ended_by_lf) {
                line.pop_back();
                if (!line.empty() && line.back() == '\r') line.pop_back();
            }
            line.push_back('\n');
            std::lock_guard lock(shared.mutex);
            shared.add_line(std::move(line), limit);
        }
        if (!ended_by_lf) return;  // the stream ended right after this line
    }
}

PollChild::PollChild(platform::Child child)
    : child_(std::make_shared<platform::Child>(std::move(child))),
      stdout_(child_->take_stdout()),
      stderr_(child_->take_stderr()) {}

PollChild PollChild::launch(const IsolatedHome& home, std::initializer_list<std::string_view> args,
                            std::string_view start_message, std::source_location where) {
    platform::SpawnRequest request = tool_request(home.path());
    for (std::string_view arg : args) request.arguments.emplace_back(arg);
    request.stdin_mode = platform::Stdio::inherit;
    request.stdout_mode = platform::Stdio::piped;
    request.stderr_mode = platform::Stdio::piped;
    std::optional<std::size_t> record;
    if (CheckRecords* records = current_records()) {
        RunRecord entry = begin_record("poll", request, home.path());
        entry.stdin_inherited = true;
        entry.how_it_ended = "still running when the check ended, or its output read live";
        records->runs.push_back(std::move(entry));
        record = records->runs.size() - 1;
    }
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) {
        if (record) {
            RunRecord& entry = current_records()->runs[*record];
            entry.ending = RunRecord::Ending::not_started;
            entry.how_it_ended = ec.message();
            note_judged(*record);
        }
        fail_step(start_message, ec.message(), where);
    }
    PollChild poll(std::move(*child));
    poll.record_ = record;
    return poll;
}

RunRecord* PollChild::record() const noexcept {
    CheckRecords* records = current_records();
    if (!record_ || records == nullptr || *record_ >= records->runs.size()) return nullptr;
    return &records->runs[*record_];
}

void PollChild::note_ending(RunRecord::Ending ending, std::string how, const SharedBytes* out,
                            const SharedBytes* err) const noexcept {
    RunRecord* entry = record();
    if (entry == nullptr) return;
    try {
        entry->ending = ending;
        entry->how_it_ended = std::move(how);
        entry->duration = Clock::now() - entry->started;
        if (out) entry->out = *out;
        if (err) entry->err = *err;
    } catch (...) {
        // Out of memory: the transcript tells less, the check's own verdict is untouched.
    }
}

void PollChild::judged() const noexcept {
    if (record_) note_judged(*record_);
}

CapturedRun PollChild::collect_output(std::string_view wait_message, std::source_location where) && {
    Deadline deadline = check_deadline();
    // The process and the pipes belong to this call now: whatever happens, they are released on the way out.
    PollChild self = std::move(*this);

    using Ending = RunRecord::Ending;
    // Whatever happens below, the expectation is about this poll.
    self.judged();
    std::error_code ec;
    platform::Drained drained = platform::drain_both(self.stdout_, self.stderr_, deadline, ec, stream_limit);
    if (ec) {
        self.note_ending(Ending::read_failed, ec.message());
        fail_step("failed to read the poll's output", ec.message(), where);
    }
    // Held once, by the capture and the record alike.
    SharedBytes out = std::make_shared<const std::string>(std::move(drained.out));
    SharedBytes err = std::make_shared<const std::string>(std::move(drained.err));
    if (RunRecord* entry = self.record()) {
        entry->out_cut = drained.out_cut;
        entry->err_cut = drained.err_cut;
    }
    auto give_up = [&](Ending ending, std::string error) {
        self.note_ending(ending, error, &out, &err);
        end_tree_and_fail(*self.child_, wait_message, error, where);
    };
    if (drained.timed_out) {
        // The poll itself may have ended, and something it started kept the pipes open: say so.
        std::error_code status_error;
        std::optional<platform::ExitStatus> own = self.child_->try_wait(status_error);
        if (RunRecord* entry = self.record(); entry && own && !status_error) {
            try {
                entry->tool_itself_ended = platform::describe(*own);
            } catch (...) {}  // out of memory: the transcript tells less
        }
        give_up(Ending::timed_out, timed_out_text());
    }

    std::optional<platform::ExitStatus> status = self.child_->wait(deadline, ec);
    if (ec) {
        self.note_ending(Ending::read_failed, ec.message(), &out, &err);
        fail_step(wait_message, ec.message(), where);
    }
    if (!status) give_up(Ending::timed_out, timed_out_text());
    self.note_ending(Ending::exited, platform::describe(*status), &out, &err);
    CapturedRun run(status->code, std::move(out), std::move(err), drained.out_cut, drained.err_cut);
    run.set_record(self.record_);
    return run;
}

LiveCapture PollChild::capture_stdout(std::source_location where) {
    if (!stdout_) fail("poll stdout missing", where);
    auto shared = std::make_shared<LiveCapture::Shared>();
    // The reader alone owns the pipe; it shares the text, so either side may let go first.
    auto pipe = std::make_shared<platform::PipeEnd>(std::move(stdout_));
    BackgroundTask reader;
    try {
        reader = BackgroundTask([pipe, shared] {
            read_lines_into(*pipe, *shared, stream_limit);
            pipe->close();
        });
    } catch (const std::system_error& e) {
        fail_step("failed to spawn thread", e.code().message(), where);
    }
    return LiveCapture(std::move(shared), std::move(reader), child_, record_);
}

std::optional<platform::ExitStatus> PollChild::try_status(std::source_location where) {
    judged();
    std::error_code ec;
    std::optional<platform::ExitStatus> status = child_->try_wait(ec);
    if (ec) fail(fill("try_wait failed: {}", ec.message()), where);
    return status;
}

std::optional<platform::ExitStatus> PollChild::wait_until(Clock::time_point deadline, std::source_location where) {
    for (;;) {
        if (Clock::now() >= deadline) return std::nullopt;
        if (std::optional<platform::ExitStatus> status = try_status(where)) return status;
        platform::sleep_ms(status_query_interval_ms);
    }
}

void PollChild::terminate() noexcept {
    if (!child_) return;
    std::error_code ignored;
    child_->kill(ignored);
    if (!child_->wait(check_deadline(), ignored) && !ignored) {
        // Still not reaped past the bound: end whatever is left of the tree and stop waiting.
        child_->kill_tree(ignored);
    }
}

void LiveCapture::Shared::add_line(std::string&& line, std::size_t limit) {
    if (!head_closed && head.size() + line.size() <= limit / 2) {
        head.append(line);
        return;
    }
    head_closed = true;
    // Blocks of about a sixteenth of the bound (at most 1 MiB): the tail is let go of a block at a time.
    const std::size_t block = std::max<std::size_t>(1, std::min<std::size_t>(std::size_t{1} << 20, limit / 16));
    tail_size += line.size();
    if (line.size() >= block) tail.push_back(std::move(line));  // a long line is a block of its own, never copied
    else {
        if (tail.empty() || tail.back().size() >= block) tail.emplace_back();
        tail.back().append(line);
    }
    // The oldest lines of the tail go once the newer ones fill the other half of the bound.
    while (tail.size() > 1 && tail_size - tail.front().size() >= limit - limit / 2) {
        left_out += tail.front().size();
        tail_size -= tail.front().size();
        tail.pop_front();
    }
}

StreamText LiveCapture::snapshot() const {
    if (record_) note_judged(*record_);
    std::lock_guard lock(shared_->mutex);
    std::string text;
    text.reserve(shared_->head.size() + shared_->tail_size);
    text.append(shared_->head);
    for (const std::string& lines : shared_->tail) text.append(lines);
    std::optional<StreamCut> cut;
    if (shared_->left_out > 0) cut = StreamCut{shared_->head.size(), shared_->left_out};
    return StreamText(std::move(text), cut);
}

bool LiveCapture::join_reader() {
    if (reader_.wait_until(check_deadline())) return true;
    if (std::shared_ptr<platform::Child> child = child_.lock()) platform::end_tree_and_reap(*child);
    if (reader_.wait_until(Clock::now() + platform::end_grace)) return true;
    reader_.release();  // abandoned: it finishes on its own once the pipe's last holder lets go
    return false;
}

}  // namespace tooling
