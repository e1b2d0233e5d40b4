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
    friend class HeadTailBytes;
    std::vector<std::string> chunks_;
    std::size_t size_ = 0;
};

// Where a stream longer than its bound was cut: the bytes kept are its first `at` bytes followed directly by
// its last ones; `left_out` bytes lay between them.
struct StreamCut {
    std::size_t at = 0;
    std::uint64_t left_out = 0;
};

// The bytes of one stream, bounded without ever refusing any: whole up to `limit`; past it, the first and the
// last limit/2 bytes, and how many lay between them. A flood costs time, never more memory than the bound.
class HeadTailBytes {
public:
    explicit HeadTailBytes(std::size_t limit) : head_limit_(limit / 2), tail_limit_(limit - limit / 2) {}
    void append(const char* data, std::size_t size);
    // The kept bytes as one string (the chunks are freed as they are copied), and the cut, if there is one.
    std::string take(std::optional<StreamCut>& cut);

private:
    std::size_t head_limit_;
    std::size_t tail_limit_;
    ChunkedBytes head_;
    ChunkedBytes tail_;      // whole chunks; its first `skip_` bytes are already left out
    std::size_t skip_ = 0;   // of the first tail chunk
    std::size_t first_ = 0;  // index of the first tail chunk still kept
    std::uint64_t left_out_ = 0;
};

// What drain_both hands back: both streams (each whole, or cut past the limit), and whether the deadline ended
// the drain before both reached end of stream.
struct Drained {
    std::string out;
    std::string err;
    std::optional<StreamCut> out_cut;
    std::optional<StreamCut> err_cut;
    bool timed_out = false;
};

// No limit on the bytes of a stream.
inline constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

// Reads two pipes to their ends at the same time, waiting on whichever has data, so neither can fill up while
// the other is being drained. Stops early when `deadline` passes (timed_out; no deadline means no bound). A
// stream past `limit` is read on to its end like any other and kept by its head and tail (HeadTailBytes): its
// writer is never stopped for what it writes. A read error stops the drain and is reported through `ec`.
Drained drain_both(PipeEnd& out, PipeEnd& err, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::error_code& ec, std::size_t limit = unlimited);

// The platform-independent half of drain_both: the two bounded buffers the platform's wait loop fills.
class DrainSinks {
public:
    explicit DrainSinks(std::size_t limit) : bytes_{HeadTailBytes(limit), HeadTailBytes(limit)} {}
    // Adds bytes read from stream 0 (out) or 1 (err).
    void accept(int stream, const char* data, std::size_t size) { bytes_[stream].append(data, size); }
    Drained finish(bool timed_out);

private:
    HeadTailBytes bytes_[2];
};

}  // namespace platform
