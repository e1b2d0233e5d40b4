#include "wake.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mivo::wake {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int poll_timeout(std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return -1;
    return timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
}

}  // namespace

std::optional<Listener> Listener::open(std::error_code& ec) {
    ec.clear();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = last_error();
        return std::nullopt;
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ec = last_error();
        ::close(fd);
        return std::nullopt;
    }
    return Listener(fd, ntohs(address.sin_port));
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
    if (socket_ >= 0) ::close(static_cast<int>(socket_));
    socket_ = -1;
}

bool Listener::wait(std::chrono::milliseconds timeout, std::error_code& ec) {
    ec.clear();
    pollfd entry{static_cast<int>(socket_), POLLIN, 0};
    int ready = ::poll(&entry, 1, poll_timeout(timeout));
    if (ready < 0) {
        if (errno != EINTR) ec = last_error();
        return false;
    }
    if (ready == 0) return false;
    // Several senders may have knocked since we last looked; one scan of the inbox answers them all.
    for (;;) {
        int connection = ::accept4(static_cast<int>(socket_), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // EAGAIN: nothing more pending
        }
        ::close(connection);
    }
    return true;
}

Knock knock(std::uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Knock::no_answer;
    sockaddr_in address = loopback(port);
    Knock result = Knock::no_answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        result = Knock::answered;
    } else if (errno == ECONNREFUSED) {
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
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0) {
                if (error == 0) result = Knock::answered;
                else if (error == ECONNREFUSED) result = Knock::refused;
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace mivo::wake
