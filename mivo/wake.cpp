/*
 * Runs the listening side of the wake protocol on top of the socket calls in sys. wait sleeps
 * until the listener or a held caller can be read, lets hear judge the callers it already holds,
 * then takes in new ones through accept_callers. Each caller keeps its own deadline and the bytes
 * said so far, so a token may arrive in pieces over several rounds.
 */
#include "wake.h"

#include "wake_sys.h"

#include <algorithm>

namespace mivo::wake {

namespace {

using Clock = std::chrono::steady_clock;

// How long a caller has to present the token; long enough for any loaded machine, short enough that a caller
// who says nothing costs nothing.
constexpr std::chrono::milliseconds caller_patience{1000};
// Callers heard at once; beyond that the oldest is dropped, so a flood of silent connections cannot grow us.
constexpr std::size_t max_callers = 64;

// Rounds up: 0.3 ms gives 1, where 0 would make wait spin until the moment came. The cap keeps the
// cast within a 32-bit int.
int milliseconds_until(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

}  // namespace

// ORs the XOR of each byte pair together, so one difference stays to the end: 'a' against 'c'
// leaves 2. Unequal lengths are told before any byte is read.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

bool Listener::accept_callers() {
    bool any = false;
    for (;;) {
        std::intptr_t socket = sys::accept_one(socket_);
        if (socket == -1) return any;
        any = true;
        if (callers_.size() >= max_callers) {
            sys::close_socket(callers_.front().socket);
            callers_.erase(callers_.begin());
        }
        callers_.push_back({socket, Clock::now() + caller_patience, {}});
    }
}

// Asks for one byte more than the token still lacks, so that excess shows: with a 5-byte token and
// 3 bytes heard, want is 3. A full token is judged at once, without waiting for the hang-up.
bool Listener::hear(Caller& caller, bool& done) {
    done = false;
    char buffer[128];
    for (;;) {
        std::size_t want = std::min(sizeof buffer, token_.size() + 1 - caller.said.size());
        std::size_t got = 0;
        sys::Received received = sys::receive(caller.socket, buffer, want, got);
        if (received == sys::Received::nothing_yet) return false;
        if (received == sys::Received::closed) {
            done = true;
            return same_token(caller.said, token_);
        }
        caller.said.append(buffer, got);
        if (caller.said.size() > token_.size()) {  // more than a token: not one of ours
            done = true;
            return false;
        }
        if (caller.said.size() == token_.size()) {
            done = true;
            return same_token(caller.said, token_);
        }
    }
}

bool Listener::wait(std::chrono::milliseconds timeout, std::error_code& ec) {
    ec.clear();
    Clock::time_point end = Clock::now() + timeout;
    bool woken = false;
    for (int rounds_after_wake = 0;;) {
        std::vector<sys::Watched> watched{{socket_}};
        Clock::time_point next = end;
        for (const Caller& caller : callers_) {
            watched.push_back({caller.socket});
            next = std::min(next, caller.deadline);
        }
        // Once woken, only what is already here is taken, so one hand-over answers every knock pending.
        int timeout_ms = woken ? 0 : milliseconds_until(next, Clock::now());
        int ready = sys::wait_readable(watched, timeout_ms, ec);
        if (ec) return woken;
        Clock::time_point now = Clock::now();
        // Goes backwards because erasing a caller shifts only those already dealt with, so
        // watched[i + 1] still belongs to callers_[i].
        for (std::size_t i = callers_.size(); i-- > 0;) {
            bool done = false;
            if (watched[i + 1].readable && hear(callers_[i], done)) woken = true;
            if (done || now >= callers_[i].deadline) {
                sys::close_socket(callers_[i].socket);
                callers_.erase(callers_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        // Must follow the loop: new callers have no entry in watched, and dropping the oldest
        // would shift the rest.
        if (watched[0].readable) accept_callers();
        // The round that brought the wake counts too, so a stream of knocks delays the return by
        // at most four more.
        if (woken && (ready == 0 || ++rounds_after_wake > 4)) return true;
        if (!woken && now >= end && !watched[0].readable) return false;
    }
}

Listener::Listener(Listener&& other) noexcept
    : socket_(other.socket_), port_(other.port_), token_(std::move(other.token_)), callers_(std::move(other.callers_)) {
    // Otherwise both objects would close the same socket.
    other.socket_ = -1;
    other.callers_.clear();
}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        port_ = other.port_;
        token_ = std::move(other.token_);
        callers_ = std::move(other.callers_);
        other.socket_ = -1;
        other.callers_.clear();
    }
    return *this;
}

Listener::~Listener() { close(); }

void Listener::close() noexcept {
    for (const Caller& caller : callers_) sys::close_socket(caller.socket);
    callers_.clear();
    if (socket_ != -1) sys::close_socket(socket_);
    socket_ = -1;
}

}  // namespace mivo::wake
