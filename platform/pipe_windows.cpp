#include "platform/pipe.h"

#include "platform/common_windows.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <string>

namespace platform {

using win::as_handle;
using win::last_error;
using win::UniqueHandle;

namespace {

// Sized so that a child writing a burst rarely waits for the reader.
constexpr DWORD pipe_buffer_size = 65536;
constexpr DWORD max_transfer = 1u << 30;

bool is_end_of_stream(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF; }

// An event for one overlapped operation; manual-reset, as GetOverlappedResult expects.
UniqueHandle make_event(std::error_code& ec) {
    UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) ec = last_error();
    return event;
}

// Runs one read or write to completion on either kind of handle: an overlapped one is waited for through the
// event, a synchronous one completes inside the call. Gives the transferred count, or the error code.
template <typename Start>
DWORD complete(HANDLE handle, HANDLE event, Start start, DWORD& error) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD done = 0;
    error = ERROR_SUCCESS;
    if (!start(&overlapped)) {
        error = ::GetLastError();
        if (error != ERROR_IO_PENDING) return 0;
        error = ERROR_SUCCESS;
    }
    if (!::GetOverlappedResult(handle, &overlapped, &done, TRUE)) error = ::GetLastError();
    return done;
}

}  // namespace

void PipeEnd::close() noexcept {
    if (valid()) {
        ::CloseHandle(as_handle(handle_));
        handle_ = invalid_handle;
    }
}

std::size_t PipeEnd::read(char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (size == 0) return 0;
    UniqueHandle event = make_event(ec);
    if (ec) return 0;
    HANDLE handle = as_handle(handle_);
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, max_transfer));
    for (;;) {
        DWORD error;
        DWORD got = complete(
            handle, event.get(), [&](OVERLAPPED* o) { return ::ReadFile(handle, buffer, want, nullptr, o); }, error);
        if (error != ERROR_SUCCESS) {
            if (!is_end_of_stream(error)) ec = win::error_of(error);
            return 0;
        }
        // A successful read of nothing is a zero-length write by the other side, not the end: the end of a
        // pipe is reported as ERROR_BROKEN_PIPE.
        if (got > 0) return got;
    }
}

void PipeEnd::write_all(const char* data, std::size_t size, std::error_code& ec) {
    ec.clear();
    if (size == 0) return;
    UniqueHandle event = make_event(ec);
    if (ec) return;
    HANDLE handle = as_handle(handle_);
    while (size > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, max_transfer));
        DWORD error;
        DWORD put = complete(
            handle, event.get(), [&](OVERLAPPED* o) { return ::WriteFile(handle, data, chunk, nullptr, o); }, error);
        // ERROR_NO_DATA ("the pipe is being closed") and ERROR_BROKEN_PIPE: the reader has gone.
        if (error != ERROR_SUCCESS) {
            ec = win::error_of(error);
            return;
        }
        data += put;
        size -= put;
    }
}

namespace win {

Pipe make_pipe_with(bool overlapped_read, std::error_code& ec) {
    ec.clear();
    // Anonymous pipes cannot do overlapped I/O, so every pipe is a named one with a name nobody else uses;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail rather than join a pipe someone else made.
    static std::atomic<unsigned long long> counter{0};
    std::wstring name = L"\\\\.\\pipe\\native_mivo-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(counter.fetch_add(1));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};  // not inheritable
    DWORD open_mode =
        PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | (overlapped_read ? FILE_FLAG_OVERLAPPED : 0);
    UniqueHandle read(::CreateNamedPipeW(name.c_str(), open_mode,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         1, pipe_buffer_size, pipe_buffer_size, 0, &attributes));
    if (!read) {
        ec = last_error();
        return {};
    }
    // FILE_READ_ATTRIBUTES lets the holder ask what kind of file it has; some runtimes do.
    UniqueHandle write(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &attributes, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) {
        ec = last_error();
        return {};
    }
    return Pipe{PipeEnd(win::as_native(read.release())), PipeEnd(win::as_native(write.release()))};
}

}  // namespace win

Pipe make_pipe(std::error_code& ec) { return win::make_pipe_with(true, ec); }

namespace {

// One stream of drain_both: its pipe, its own buffer and the overlapped read in flight, if any.
struct Stream {
    PipeEnd* end = nullptr;
    int index = 0;  // 0: out, 1: err, as DrainSinks counts them
    bool open = false;
    bool pending = false;
    OVERLAPPED overlapped{};
    UniqueHandle event;
    std::unique_ptr<char[]> buffer;
};

constexpr DWORD drain_chunk = 65536;

// Starts a read. Returns false on an error (in `ec`); a read that ends the stream closes it.
bool start_read(Stream& s, std::error_code& ec) {
    s.overlapped = OVERLAPPED{};
    s.overlapped.hEvent = s.event.get();
    HANDLE handle = as_handle(s.end->native());
    if (::ReadFile(handle, s.buffer.get(), drain_chunk, nullptr, &s.overlapped)) {
        s.pending = true;  // completed at once; collected below like any other
        return true;
    }
    DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
        s.pending = true;
    } else if (is_end_of_stream(error)) {
        s.open = false;
    } else {
        ec = win::error_of(error);
        return false;
    }
    return true;
}

// Collects a read that has completed (or, with `wait`, waits for it). Returns false on an error.
bool finish_read(Stream& s, DrainSinks& sinks, bool wait, std::error_code& ec) {
    DWORD got = 0;
    HANDLE handle = as_handle(s.end->native());
    BOOL ok = ::GetOverlappedResult(handle, &s.overlapped, &got, wait ? TRUE : FALSE);
    DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && error == ERROR_IO_INCOMPLETE) return true;  // not yet; still pending
    s.pending = false;
    if (ok) {
        sinks.accept(s.index, s.buffer.get(), got);
    } else if (is_end_of_stream(error)) {
        s.open = false;
    } else if (error != ERROR_OPERATION_ABORTED) {
        ec = win::error_of(error);
        return false;
    }
    return true;
}

// Ends every read in flight before the buffers go away, keeping whatever had already arrived.
void cancel_all(Stream* streams, int count, DrainSinks& sinks) {
    for (int i = 0; i < count; ++i) {
        Stream& s = streams[i];
        if (!s.pending) continue;
        ::CancelIoEx(as_handle(s.end->native()), &s.overlapped);
        std::error_code ignored;
        finish_read(s, sinks, true, ignored);
        s.pending = false;
    }
}

}  // namespace

Drained drain_both(PipeEnd& out, PipeEnd& err, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::error_code& ec, std::size_t limit) {
    ec.clear();
    DrainSinks sinks(limit);
    Stream streams[2];
    streams[0].end = &out;
    streams[1].end = &err;
    streams[1].index = 1;
    for (Stream& s : streams) {
        s.open = s.end->valid();
        if (!s.open) continue;
        s.event = make_event(ec);
        if (ec) return sinks.finish(false);
        s.buffer = std::make_unique<char[]>(drain_chunk);
    }
    for (;;) {
        for (Stream& s : streams) {
            if (s.open && !s.pending && !start_read(s, ec)) {
                cancel_all(streams, 2, sinks);
                return sinks.finish(false);
            }
        }
        HANDLE events[2];
        Stream* waiting[2];
        DWORD count = 0;
        for (Stream& s : streams) {
            if (s.pending) {
                events[count] = s.event.get();
                waiting[count++] = &s;
            }
        }
        if (count == 0) return sinks.finish(false);  // every open stream has a read in flight, so none is open
        DWORD timeout = INFINITE;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                cancel_all(streams, 2, sinks);
                return sinks.finish(true);
            }
            timeout = left.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left.count());
        }
        DWORD rc = ::WaitForMultipleObjects(count, events, FALSE, timeout);
        if (rc == WAIT_FAILED) {
            ec = last_error();
            cancel_all(streams, 2, sinks);
            return sinks.finish(false);
        }
        if (rc == WAIT_TIMEOUT) continue;  // the deadline check above reports it
        // Look at both, not just the one that woke us, so a busy stream cannot starve the other.
        for (DWORD i = 0; i < count; ++i) {
            if (!finish_read(*waiting[i], sinks, false, ec)) {
                cancel_all(streams, 2, sinks);
                return sinks.finish(false);
            }
        }
    }
}

}  // namespace platform
