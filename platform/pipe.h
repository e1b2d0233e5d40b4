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
#include <vector>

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

// The bytes of one stream, gathered in chunks: a long stream never has to be copied while it grows, and
// `take` hands it over whole at the cost of one chunk beyond its own size.
class ChunkedBytes {
public:
    void append(const char* data, std::size_t size);
    std::size_t size() const noexcept { return size_; }
    // The bytes as one string; the chunks are freed as they are copied.
    std::string take();

private:
    std::vector<std::string> chunks_;
    std::size_t size_ = 0;
};

// What drain_both hands back: both streams, whether the deadline ended the drain before both reached end of
// stream, and whether a stream went past the limit (the drain stops there; that stream holds the limit's
// worth of bytes).
struct Drained {
    std::string out;
    std::string err;
    bool timed_out = false;
    bool out_over_limit = false;
    bool err_over_limit = false;
};

// No limit on the bytes of a stream.
inline constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

// Reads two pipes to their ends at the same time, waiting on whichever has data, so neither can fill up while
// the other is being drained. Stops early when `deadline` passes (timed_out; no deadline means no bound) or
// when a stream brings more than `limit` bytes. A read error stops the drain and is reported through `ec`.
Drained drain_both(PipeEnd& out, PipeEnd& err, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::error_code& ec, std::size_t limit = unlimited);

// The platform-independent half of drain_both: the two bounded buffers the platform's wait loop fills.
class DrainSinks {
public:
    explicit DrainSinks(std::size_t limit) : limit_(limit) {}
    // Adds bytes read from stream 0 (out) or 1 (err); false once that stream has gone past the limit.
    bool accept(int stream, const char* data, std::size_t size);
    Drained finish(bool timed_out);

private:
    std::size_t limit_;
    ChunkedBytes bytes_[2];
    bool over_[2] = {false, false};
};

}  // namespace platform
