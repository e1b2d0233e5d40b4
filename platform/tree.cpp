#include "platform/tree.h"

#include <algorithm>

namespace platform {

std::string TreeFile::read(std::size_t limit, bool& more, std::error_code& ec) {
    ec.clear();
    more = false;
    std::string bytes;
    char buffer[64 * 1024];
    for (;;) {
        // At the limit, one byte more only tells whether the file goes on.
        std::size_t want = bytes.size() < limit ? std::min(sizeof buffer, limit - bytes.size()) : 1;
        std::size_t got = read_some(buffer, want, ec);
        if (ec || got == 0) return bytes;
        if (bytes.size() == limit) {
            more = true;
            return bytes;
        }
        bytes.append(buffer, got);
    }
}

}  // namespace platform
