/*
 * Carries the wake protocol on Winsock: the sys calls under Listener::wait and hear, the opening
 * of a listener, and the sender's knock. Winsock must be started before any socket is made, so
 * open and knock both go through winsock_ready first; the sys calls work on sockets that exist
 * only after that. Sockets travel as intptr_t between here and the shared code.
 */
#include "wake.h"

#include "wake_sys.h"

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

// Starts Winsock 2.2 once per process, even when several threads ask together. The outcome is
// kept, so a failed start is not tried again.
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

// INVALID_SOCKET has all bits set and so matches the -1 that Listener uses for no socket.
SOCKET as_socket(std::intptr_t value) { return static_cast<SOCKET>(value); }

bool set_non_blocking(SOCKET socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

namespace sys {

// Non-zero revents covers hang-ups and errors as well as data, so that receive gets to see them
// and the caller is dropped.
int wait_readable(std::vector<Watched>& sockets, int timeout_ms, std::error_code& ec) {
    ec.clear();
    std::vector<WSAPOLLFD> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = as_socket(sockets[i].socket);
        entries[i].events = POLLRDNORM;
    }
    int ready = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
    if (ready == SOCKET_ERROR) {
        ec = last_error();
        return 0;
    }
    for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].readable = entries[i].revents != 0;
    return ready;
}

std::intptr_t accept_one(std::intptr_t listener) {
    SOCKET connection = ::accept(as_socket(listener), nullptr, nullptr);
    if (connection == INVALID_SOCKET) return -1;  // WSAEWOULDBLOCK: nothing more pending
    // Accepted sockets take the listener's non-blocking mode; they must not leak into processes we start.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(connection), HANDLE_FLAG_INHERIT, 0);
    // hear reads until nothing is left, so a blocking socket would hold up the whole poll there.
    set_non_blocking(connection);
    return static_cast<std::intptr_t>(connection);
}

// Any error but WSAEWOULDBLOCK ends this caller alone, as if it had hung up. The cast to int is
// harmless for hear, which asks for 128 bytes at most.
Received receive(std::intptr_t socket, char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    int n = ::recv(as_socket(socket), buffer, static_cast<int>(size), 0);
    if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Received::data;
    }
    if (n == 0) return Received::closed;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? Received::nothing_yet : Received::closed;
}

void close_socket(std::intptr_t socket) noexcept { ::closesocket(as_socket(socket)); }

}  // namespace sys

// The socket is made non-inheritable at creation, leaving no moment in which a child process could
// receive it.
std::optional<Listener> Listener::open(std::string token, std::error_code& ec) {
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
    // Has to come before bind to have an effect on the port.
    BOOL exclusive = TRUE;  // nobody else may bind our port while we hold it
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address = loopback(0);
    int length = sizeof address;
    // The steps stop at the first failure. Port 0 lets the system choose, and getsockname puts the
    // chosen port into address.
    if (!set_non_blocking(socket) || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, SOMAXCONN) != 0 ||
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Read before closesocket, which may replace the last error.
        ec = last_error();
        ::closesocket(socket);
        return std::nullopt;
    }
    return Listener(static_cast<std::intptr_t>(socket), ntohs(address.sin_port), std::move(token));
}

// answered means that the connection stood and send took the whole token, not that the poll has
// compared it. A timeout or any failure not recognised as a refusal gives no_answer.
Knock knock(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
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
            // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
            timeval limit{static_cast<long>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000)};
            // Winsock ignores the first argument. A timeout returns 0 and an error -1, and both
            // leave no_answer standing.
            if (::select(0, nullptr, &writable, &failed, &limit) > 0) {
                // select leaves only the ready sockets in the sets; here writable means connected,
                // as a failed connect lands in the other set.
                if (FD_ISSET(socket, &writable)) result = Knock::answered;
                else if (FD_ISSET(socket, &failed)) result = Knock::refused;
            }
        } else if (::WSAGetLastError() == WSAECONNREFUSED) {
            result = Knock::refused;
        }
    }
    if (result == Knock::answered) {
        // A fresh connection's send buffer takes a token whole.
        int sent = ::send(socket, token.data(), static_cast<int>(token.size()), 0);
        // A failed send returns -1, which matches no token size.
        if (sent != static_cast<int>(token.size())) result = Knock::no_answer;
    }
    ::closesocket(socket);
    return result;
}

}  // namespace mivo::wake
