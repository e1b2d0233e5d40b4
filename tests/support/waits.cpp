#include "tests/support/waits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <poll.h>
#endif

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

// Whether a read of `pipe` would return at once (data, its end, or an error), waiting until `deadline` at most.
bool readable_by(const platform::PipeEnd& pipe, Clock::time_point deadline) {
#ifdef _WIN32
    HANDLE handle = reinterpret_cast<HANDLE>(pipe.native());
    for (;;) {
        DWORD available = 0;
        // A failed peek is the end of the stream (the writer closed) or an error: the read reports either.
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
        if (Clock::now() >= deadline) return false;
        ::Sleep(5);
    }
#else
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{static_cast<int>(pipe.native()), POLLIN, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read reports the error
    }
#endif
}

}  // namespace

bool wait_until(std::string_view what, const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto give_up = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= give_up) {
            ADD_FAILURE() << "gave up after " << bound.count() << " ms waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_until(platform::PipeEnd& pipe, std::string_view text, std::chrono::milliseconds bound) {
    const auto give_up = Clock::now() + bound;
    std::string seen;
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
        if (!readable_by(pipe, give_up)) {
            ADD_FAILURE() << "gave up after " << bound.count() << " ms waiting for \"" << text << "\"; read so far: \""
                          << seen << "\"";
            break;
        }
        std::error_code ec;
        std::size_t n = pipe.read(buffer, sizeof buffer, ec);
        if (ec || n == 0) break;
        seen.append(buffer, n);
    }
    return seen;
}

}  // namespace test_support
