// Where a running check's own output goes: into its capture buffer while capture is on, else straight to the
// console. Each worker thread installs the sink of the check it runs.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace suite {

// Installs `buffer` (or, with nullptr, the console) as the calling thread's output for its lifetime.
class CaptureScope {
public:
    explicit CaptureScope(std::string* buffer) noexcept;
    ~CaptureScope();
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;

private:
    std::string* previous_;
};

// Where uncaptured output goes: the console by default (nullptr). In-process runs of the harness, such as its
// own tests, point it elsewhere to see what --no-capture lets through.
using UncapturedSink = void (*)(std::string_view text, bool to_stderr);
void set_uncaptured_sink(UncapturedSink sink) noexcept;

// Writes what a check prints (to_stderr: what it reports as an error) through the calling thread's sink.
void check_output(std::string_view text, bool to_stderr = false);

// Writes `pieces` as check_output writes one text, without joining them first (a failure report that quotes a
// flood is not copied once more) and without another check's uncaptured output between them.
void check_output(std::initializer_list<std::string_view> pieces, bool to_stderr = false);

}  // namespace suite
