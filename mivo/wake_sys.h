// The few socket calls the wake protocol needs, one implementation per platform (wake_posix.cpp,
// wake_windows.cpp); the protocol itself (wake.cpp) is written once on top of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <vector>

namespace mivo::wake::sys {

struct Watched {
    std::intptr_t socket;
    bool readable = false;  // set by wait_readable
};

// Waits until one of `sockets` can be read (or has hung up) or `timeout_ms` passes; returns how many can.
int wait_readable(std::vector<Watched>& sockets, int timeout_ms, std::error_code& ec);

// A pending connection on a non-blocking listener, itself non-blocking and not inherited; -1 when none.
std::intptr_t accept_one(std::intptr_t listener);

enum class Received { data, nothing_yet, closed };
// Reads what is there without waiting.
Received receive(std::intptr_t socket, char* buffer, std::size_t size, std::size_t& got);

void close_socket(std::intptr_t socket) noexcept;

}  // namespace mivo::wake::sys
