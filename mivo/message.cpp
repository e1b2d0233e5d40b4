#include "message.h"

#include "store.h"

#include <string>
#include <vector>

namespace mivo {

namespace {

// Fills `buffer` as far as the file goes, so that the sender line is found in one look.
std::size_t read_full(os::File& file, char* buffer, std::size_t size, std::error_code& ec) {
    std::size_t have = 0;
    while (have < size) {
        std::size_t got = file.read(buffer + have, size - have, ec);
        if (ec || got == 0) break;
        have += got;
    }
    return have;
}

}  // namespace

CopyResult print_message(os::File& file, std::string_view marker) {
    std::vector<char> buffer(copy_chunk);
    std::error_code ec;
    std::size_t got = read_full(file, buffer.data(), buffer.size(), ec);
    if (ec) return {Copied::read_failed, ec};
    std::string_view first(buffer.data(), got);
    // The sender line is a perch id; a file whose first chunk holds no line end is all body, from "unknown".
    std::string_view sender = "unknown";
    std::string_view body = first;
    if (auto end = first.find('\n'); end != std::string_view::npos) {
        sender = first.substr(0, end);
        body = first.substr(end + 1);
    }
    std::string out;
    out.reserve(marker.size() + sender.size() + body.size() + 2);
    out.append(marker).append(sender).append("\n").append(body);
    bool ended = got < buffer.size();
    char last = body.empty() ? '\n' : body.back();
    bool any_body = !body.empty();
    for (;;) {
        if (ended && (!any_body || last != '\n')) out += '\n';
        os::write_stdout(out, ec);
        if (ec) return {Copied::write_failed, ec};
        if (ended) return {Copied::whole, {}};
        got = read_full(file, buffer.data(), buffer.size(), ec);
        if (ec) return {Copied::read_failed, ec};
        ended = got < buffer.size();
        out.assign(buffer.data(), got);
        if (got > 0) {
            last = buffer[got - 1];
            any_body = true;
        }
    }
}

}  // namespace mivo
