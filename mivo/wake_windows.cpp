#include "wake.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <mutex>

namespace mivo::wake {

namespace {

std::error_code last_error() { return {::WSAGetLastError(), std::system_category()}; }

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data;
        ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

SOCKET as_socket(std::intptr_t value) { return static_cast<SOCKET>(value); }

int poll_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return -1;
    return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}

bool set_non_blocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

std::optional<Listener> Listener::open(std::error_code& ec) {
    ec.clear();
    if (!winsock_ready()) {
        ec = last_error();
        return std::nullopt;
    }
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        ec = last_error();
        return std::nullopt;
    }
    BOOL exclusive = TRUE;  // nobody else may bind our port while we hold it
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    if (!set_non_blocking(socket) || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, SOMAXCONN) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ec = last_error();
        ::closesocket(socket);
        return std::nullopt;
    }
    return Listener(static_cast<std::intptr_t>(socket), ntohs(address.sin_port));
}

Listener::Listener(Listener&& other) noexcept : socket_(other.socket_), port_(other.port_) { other.socket_ = -1; }

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        close();
        socket_ = other.socket_;
        port_ = other.port_;
        other.socket_ = -1;
    }
    return *this;
}

Listener::~Listener() { close(); }

void Listener::close() noexcept {
    if (socket_ != -1) ::closesocket(as_socket(socket_));
    socket_ = -1;
}

bool Listener::wait(std::chrono::milliseconds timeout, std::error_code& ec) {
    ec.clear();
    WSAPOLLFD entry{};
    entry.fd = as_socket(socket_);
    entry.events = POLLRDNORM;
    int ready = ::WSAPoll(&entry, 1, poll_timeout(timeout));
    if (ready == SOCKET_ERROR) {
        ec = last_error();
        return false;
    }
    if (ready == 0) return false;
    for (;;) {
        SOCKET connection = ::accept(as_socket(socket_), nullptr, nullptr);
        if (connection == INVALID_SOCKET) break;  // WSAEWOULDBLOCK: nothing more pending
        ::closesocket(connection);
    }
    return true;
}

Knock knock(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return Knock::no_answer;
    SOCKET socket = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) return Knock::no_answer;
    Knock result = Knock::no_answer;
    sockaddr_in address = loopback(port);
    if (set_non_blocking(socket)) {
        if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            result = Knock::answered;
        } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
            // A refused loopback connection shows up as an exceptional condition, often only after the
            // system's SYN retries; the timeout bounds that.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(socket, &writable);
            FD_SET(socket, &failed);
            timeval limit{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
            if (::select(0, nullptr, &writable, &failed, &limit) > 0) {
                if (FD_ISSET(socket, &writable)) result = Knock::answered;
                else if (FD_ISSET(socket, &failed)) result = Knock::refused;
            }
        } else if (::WSAGetLastError() == WSAECONNREFUSED) {
            result = Knock::refused;
        }
    }
    ::closesocket(socket);
    return result;
}

}  // namespace mivo::wake
