/*
 * Carries the wake protocol on POSIX sockets: the sys calls that Listener::wait and hear run on,
 * the opening of a listener, and the sender's knock. Sockets are created non-blocking and
 * close-on-exec in one call, so waiting happens only in poll and no other thread can start a
 * program between the two steps.
 */
#include "wake.h"

#include "wake_sys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mivo::wake {

namespace {

// Call it straight after the failure, as a later call may overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// poll takes an int and reads -1 as no limit, so a negative timeout waits for as long as it takes.
int poll_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return -1;
    return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}

}  // namespace

namespace sys {

// A signal counts as nothing ready rather than an error; wait then works out the time left and
// goes round again. poll reports hang-ups and errors unasked, so testing for non-zero revents lets
// receive find out about them.
int wait_readable(std::vector<Watched>& sockets, int timeout_ms, std::error_code& ec) {
    ec.clear();
    std::vector<pollfd> entries;
    for (const Watched& watched : sockets) entries.push_back({static_cast<int>(watched.socket), POLLIN, 0});
    int ready = ::poll(entries.data(), entries.size(), timeout_ms);
    if (ready < 0) {
        if (errno != EINTR) ec = last_error();
        return 0;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) sockets[i].readable = entries[i].revents != 0;
    return ready;
}

// A caller that gave up before being accepted is skipped, since others may be queued behind it.
std::intptr_t accept_one(std::intptr_t listener) {
    for (;;) {
        int connection = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) return connection;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return -1;  // EAGAIN: nothing more pending (or out of descriptors: the rest waits)
    }
}

// Errors such as a reset count as closed, so they end this one caller and not the whole wait. size
// must not be 0, or recv's 0 would pass for a hang-up.
Received receive(std::intptr_t socket, char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(socket), buffer, size, 0);
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Received::data;
        }
        if (n == 0) return Received::closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::nothing_yet;
        return Received::closed;
    }
}

void close_socket(std::intptr_t socket) noexcept { ::close(static_cast<int>(socket)); }

}  // namespace sys

std::optional<Listener> Listener::open(std::string token, std::error_code& ec) {
    ec.clear();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return std::nullopt;
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose; getsockname then writes the chosen port into
    // address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Taken before close, which may change errno.
        ec = last_error();
        ::close(fd);
        return std::nullopt;
    }
    return Listener(fd, ntohs(address.sin_port), std::move(token));
}

Knock knock(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Knock::no_answer;
    sockaddr_in address = loopback(port);
    Knock result = Knock::no_answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        result = Knock::answered;
    } else if (errno == ECONNREFUSED) {
        // An interrupted connect goes on in the background, so it is awaited like one in progress
        // instead of being called again.
        result = Knock::refused;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        pollfd entry{fd, POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, poll_timeout(timeout));
        } while (ready < 0 && errno == EINTR);
        if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // A failed connect also makes the socket ready; only SO_ERROR tells how it ended.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
                if (error == 0) result = Knock::answered;
                else if (error == ECONNREFUSED) result = Knock::refused;
            }
        }
    }
    if (result == Knock::answered) {
        // A fresh connection's send buffer takes a token whole; MSG_NOSIGNAL in case the poll already left.
        ssize_t sent;
        do {
            sent = ::send(fd, token.data(), token.size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        if (sent != static_cast<ssize_t>(token.size())) result = Knock::no_answer;
    }
    ::close(fd);
    return result;
}

}  // namespace mivo::wake
