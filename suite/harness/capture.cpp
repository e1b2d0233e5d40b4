#include "suite/harness/capture.h"

#include "platform/this_process.h"

#include <atomic>

namespace suite {

namespace {
thread_local std::string* current_buffer = nullptr;
std::atomic<UncapturedSink> uncaptured_sink{nullptr};
}  // namespace

void set_uncaptured_sink(UncapturedSink sink) noexcept { uncaptured_sink.store(sink); }

CaptureScope::CaptureScope(std::string* buffer) noexcept : previous_(current_buffer) { current_buffer = buffer; }
CaptureScope::~CaptureScope() { current_buffer = previous_; }

void reserve_check_output(std::size_t bytes) {
    if (current_buffer != nullptr) current_buffer->reserve(current_buffer->size() + bytes);
}

void check_output(std::string_view text, bool to_stderr) {
    if (current_buffer != nullptr) {
        current_buffer->append(text);
        return;
    }
    if (auto sink = uncaptured_sink.load()) {
        sink(text, to_stderr);
        return;
    }
    std::error_code ignored;  // a check's own chatter must never fail the check
    if (to_stderr) platform::write_stderr(text, ignored);
    else platform::write_stdout(text, ignored);
}

}  // namespace suite
