// How a message is stored and handed over.
//
// Stored: the sender id, "\n", the body bytes, then a trailer that states the body's length. A file cut short
// (a crash or power loss before its bytes reached the disk, a full disk, a stranger's file) cannot carry a
// trailer that agrees with its size, so it is told from a whole message and never handed over.
//
// Handed over: the marker and the sender on one line, then the body, then a line feed when the body does not
// end with one. Copied in bounded chunks, so a body of any size costs the same memory.
#pragma once

#include "os.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace mivo {

// "\n#mivo-body-bytes:" (18 bytes), the body's length in 20 decimal digits, "\n".
constexpr std::size_t trailer_size = 39;
std::string message_trailer(std::uint64_t body_bytes);

// `malformed`: the file is not a whole stored message; nothing was written.
enum class Copied { whole, read_failed, write_failed, malformed };

struct CopyResult {
    Copied outcome;
    std::error_code ec;
};

// Writes the message in `file` to standard output. `whole` means every byte was accepted by the output;
// after a write or read failure some of the message may have been written.
CopyResult print_message(os::File& file, std::string_view marker);

}  // namespace mivo
