/*
 * Implements the pipe ends over POSIX descriptors and drains two of them together from one thread
 * with poll. Bytes pass through a stack buffer into DrainSinks, which applies the limit. Once the
 * drain loop has begun, a deadline or an error still hands back what was read before it. Draining
 * leaves both ends open for their owner to close.
 */
#include "platform/pipe.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {

namespace {
// Call it straight after the failing call, since a later one may overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

void PipeEnd::close() noexcept {
    if (valid()) {
        // Not retried on EINTR: on Linux the descriptor is gone either way, and a retry could close a
        // descriptor that another thread has just been given.
        ::close(static_cast<int>(handle_));
        handle_ = invalid_handle;
    }
}

std::size_t PipeEnd::read(char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        ec = last_error();
        return 0;
    }
}

void PipeEnd::write_all(const char* data, std::size_t size, std::error_code& ec) {
    ec.clear();
    while (size > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, size < SSIZE_MAX ? size : SSIZE_MAX);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return;
        }
        // A write may be partial: if 60 of 100 bytes are taken, the next round sends 40 from data
        // + 60.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

Pipe make_pipe(std::error_code& ec) {
    ec.clear();
    int fds[2];
    // O_CLOEXEC in the creating call: no window in which a concurrent spawn could inherit an end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ec = last_error();
        return {};
    }
    return Pipe{PipeEnd(fds[0]), PipeEnd(fds[1])};
}

Drained drain_both(PipeEnd& out, PipeEnd& err, std::optional<std::chrono::steady_clock::time_point> deadline,
                   std::error_code& ec, std::size_t limit) {
    ec.clear();
    DrainSinks sinks(limit);
    PipeEnd* ends[2] = {&out, &err};
    bool open[2] = {out.valid(), err.valid()};
    char buffer[65536];
    while (open[0] || open[1]) {
        pollfd fds[2];
        int count = 0;
        // Maps poll slots back to streams: with only err open, slot 0 is stream 1.
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (!open[i]) continue;
            fds[count] = pollfd{static_cast<int>(ends[i]->native()), POLLIN, 0};
            which[count++] = i;
        }
        int timeout = -1;
        if (deadline) {
            // Rounded up, so 0.3 ms left waits 1 ms instead of counting as expired. Checked every
            // round, so a steady writer cannot postpone the deadline; a poll that times out also
            // ends here.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return sinks.finish(true);
            timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
        }
        int ready = ::poll(fds, static_cast<nfds_t>(count), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ec = last_error();
            return sinks.finish(false);
        }
        for (int k = 0; k < count; ++k) {
            // Any event leads to a read, POLLHUP and POLLERR included: leftover bytes come first,
            // then the 0 that closes the stream.
            if (fds[k].revents == 0) continue;
            int i = which[k];
            std::size_t n = ends[i]->read(buffer, sizeof buffer, ec);
            if (ec) return sinks.finish(false);
            if (n == 0) {
                open[i] = false;
            } else {
                sinks.accept(i, buffer, n);
            }
        }
    }
    return sinks.finish(false);
}

}  // namespace platform
