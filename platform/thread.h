// Thread identity and pauses.
#pragma once

#include <cstdint>

namespace platform {

// The OS's numeric id of the calling thread (gettid on Linux, GetCurrentThreadId on Windows).
std::uint64_t current_thread_id();

// Names the calling thread for debuggers and process listings (shortened where the OS limits the length).
void set_current_thread_name(const char* name);

// Pauses the calling thread for `ms` milliseconds.
void sleep_ms(unsigned ms);

}  // namespace platform
