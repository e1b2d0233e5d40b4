// Anonymous pipes with owned, move-only ends.
//
// Every pipe is created close-on-exec (non-inheritable on Windows) in the same call that creates it, so a
// child spawned concurrently by another thread never holds one of our pipe ends. Reads and writes retry on
// interruption; a write to a pipe whose reader has gone reports an error instead of raising a signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// The native value of a pipe end: a file descriptor on POSIX, a HANDLE on Windows. Opaque to callers.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle invalid_handle = -1;

class PipeEnd {
public:
    PipeEnd() = default;
    explicit PipeEnd(NativeHandle handle) noexcept : handle_(handle) {}
    PipeEnd(PipeEnd&& other) noexcept : handle_(other.release()) {}
    PipeEnd& operator=(PipeEnd&& other) noexcept;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    ~PipeEnd() { close(); }

    bool valid() const noexcept { return handle_ != invalid_handle; }
    explicit operator bool() const noexcept { return valid(); }
    NativeHandle native() const noexcept { return handle_; }
    NativeHandle release() noexcept;
    void close() noexcept;

    // Reads up to `size` bytes; 0 means end of stream.
    std::size_t read(char* buffer, std::size_t size, std::error_code& ec);
    // Writes every byte or fails; a reader that has gone is reported as an error (EPIPE / ERROR_NO_DATA).
    void write_all(const char* data, std::size_t size, std::error_code& ec);

private:
    NativeHandle handle_ = invalid_handle;
};

struct Pipe {
    PipeEnd read;
    PipeEnd write;
};

// Creates a pipe whose both ends are close-on-exec / not inheritable.
Pipe make_pipe(std::error_code& ec);

// What drain_both hands back: both streams, and whether the deadline ended the drain before both reached end
// of stream.
struct Drained {
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Reads two pipes to their ends at the same time, waiting on whichever has data, so neither can fill up while
// the other is being drained. Stops early (timed_out) when `deadline` passes; no deadline means no bound.
// A read error stops the drain and is reported through `ec`.
Drained drain_both(PipeEnd& out, PipeEnd& err,
                   std::optional<std::chrono::steady_clock::time_point> deadline, std::error_code& ec);

}  // namespace platform
