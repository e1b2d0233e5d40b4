// How a stored message (the sender id, "\n", then the body bytes) is handed over: the marker and the sender on
// one line, then the body, then a line feed when the body does not end with one. Copied in bounded chunks,
// so a body of any size costs the same memory.
#pragma once

#include "os.h"

#include <string_view>
#include <system_error>

namespace mivo {

enum class Copied { whole, read_failed, write_failed };

struct CopyResult {
    Copied outcome;
    std::error_code ec;
};

// Writes the framed message in `file` to standard output. `whole` means every byte was accepted by the output;
// after a failure some of the message may have been written.
CopyResult print_message(os::File& file, std::string_view marker);

}  // namespace mivo
