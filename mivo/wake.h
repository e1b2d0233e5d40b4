// Waking a waiting poll without busy waiting, the same way on every platform: the poll listens on a loopback
// TCP port of its own; a sender that wants it to look at its inbox connects and hangs up. The connection
// carries no data: a poll trusts only what it finds in its inbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>

namespace mivo::wake {

class Listener {
public:
    // Listens on 127.0.0.1 at a port the OS picks.
    static std::optional<Listener> open(std::error_code& ec);

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    std::uint16_t port() const noexcept { return port_; }

    // Blocks until a wake comes in or `timeout` passes; takes every wake pending so that one hand-over answers
    // them all. Returns whether a wake came. A failure is reported through `ec`.
    bool wait(std::chrono::milliseconds timeout, std::error_code& ec);

private:
    Listener(std::intptr_t socket, std::uint16_t port) noexcept : socket_(socket), port_(port) {}
    void close() noexcept;

    std::intptr_t socket_ = -1;
    std::uint16_t port_ = 0;
};

enum class Knock { answered, refused, no_answer };

// Connects to a listener on 127.0.0.1:`port` and hangs up; never waits longer than `timeout`.
Knock knock(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace mivo::wake
