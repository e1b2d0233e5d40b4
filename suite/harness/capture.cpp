#include "suite/harness/capture.h"

#include "platform/this_process.h"

#include <atomic>
#include <mutex>

namespace suite {

namespace {
thread_local std::string* current_buffer = nullptr;
std::atomic<UncapturedSink> uncaptured_sink{nullptr};
}  // namespace

void set_uncaptured_sink(UncapturedSink sink) noexcept { uncaptured_sink.store(sink); }

CaptureScope::CaptureScope(std::string* buffer) noexcept : previous_(current_buffer) { current_buffer = buffer; }
CaptureScope::~CaptureScope() { current_buffer = previous_; }

namespace {

// Uncaptured output of checks running side by side: one writer at a time, so one check's report is never cut
// by another's.
std::mutex& uncaptured_mutex() {
    static std::mutex* mutex = new std::mutex;  // never destroyed: a check may still print while the process exits
    return *mutex;
}

constexpr std::size_t joined_at_most = std::size_t{1} << 20;

void write_uncaptured(std::string_view text, bool to_stderr) {
    if (auto sink = uncaptured_sink.load()) {
        sink(text, to_stderr);
        return;
    }
    std::error_code ignored;  // a check's own chatter must never fail the check
    if (to_stderr) platform::write_stderr(text, ignored);
    else platform::write_stdout(text, ignored);
}

}  // namespace

void check_output(std::string_view text, bool to_stderr) { check_output({text}, to_stderr); }

void check_output(std::initializer_list<std::string_view> pieces, bool to_stderr) {
    if (current_buffer != nullptr) {
        std::size_t size = current_buffer->size();
        for (std::string_view piece : pieces) size += piece.size();
        current_buffer->reserve(size);
        for (std::string_view piece : pieces) current_buffer->append(piece);
        return;
    }
    // One write when it is not a flood: nothing else the process writes (the report's lines) comes between.
    std::size_t size = 0;
    for (std::string_view piece : pieces) size += piece.size();
    std::lock_guard lock(uncaptured_mutex());
    if (pieces.size() > 1 && size <= joined_at_most) {
        std::string joined;
        joined.reserve(size);
        for (std::string_view piece : pieces) joined.append(piece);
        write_uncaptured(joined, to_stderr);
        return;
    }
    for (std::string_view piece : pieces) write_uncaptured(piece, to_stderr);
}

}  // namespace suite
