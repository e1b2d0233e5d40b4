#include "suite/harness/capture.h"

#include "platform/console.h"

namespace suite {

namespace {
thread_local std::string* current_buffer = nullptr;
}  // namespace

CaptureScope::CaptureScope(std::string* buffer) noexcept : previous_(current_buffer) { current_buffer = buffer; }
CaptureScope::~CaptureScope() { current_buffer = previous_; }

void check_output(std::string_view text, bool to_stderr) {
    if (current_buffer != nullptr) {
        current_buffer->append(text);
        return;
    }
    std::error_code ignored;  // a check's own chatter must never fail the check
    if (to_stderr) platform::write_stderr(text, ignored);
    else platform::write_stdout(text, ignored);
}

}  // namespace suite
