// Waking a waiting poll without busy waiting, the same way on every platform: the poll listens on a loopback
// TCP port of its own; a sender that wants it to look at its inbox connects, presents the poll's token and
// hangs up. Any local user can connect to a loopback port, so a connection counts as a wake only when it
// carries the token, which the poll keeps in an owner-only file of its perch: only someone who may read the
// perch can wake it. Even then a poll trusts only what it finds in its inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo::wake {

class Listener {
public:
    // Listens on 127.0.0.1 at a port the OS picks; a wake must present `token`.
    static std::optional<Listener> open(std::string token, std::error_code& ec);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    std::uint16_t port() const noexcept { return port_; }

    // Blocks until a wake comes in or `timeout` passes; takes every wake pending so that one hand-over answers
    // them all. Returns whether a wake came. A connection that does not present the token within a short
    // while is closed unheard. A failure is reported through `ec`.
    bool wait(std::chrono::milliseconds timeout, std::error_code& ec);

private:
    struct Caller {
        std::intptr_t socket;
        std::chrono::steady_clock::time_point deadline;
        std::string said;
    };

    Listener(std::intptr_t socket, std::uint16_t port, std::string token) noexcept
        : socket_(socket), port_(port), token_(std::move(token)) {}
    void close() noexcept;
    // Reads what a caller has sent; true when it is the token. A caller that is done (token, wrong words,
    // hang-up, deadline) is closed and dropped.
    bool hear(Caller& caller, bool& done);
    bool accept_callers();

    std::intptr_t socket_ = -1;
    std::uint16_t port_ = 0;
    std::string token_;
    std::vector<Caller> callers_;
};

enum class Knock { answered, refused, no_answer };

// Connects to a listener on 127.0.0.1:`port`, presents `token` and hangs up; never waits longer than `timeout`.
Knock knock(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout);

// Whether two tokens are equal, in a time that does not depend on where they differ.
bool same_token(std::string_view a, std::string_view b);

}  // namespace mivo::wake
