#include "message.h"

#include "store.h"

#include <cstdio>
#include <string>
#include <vector>

namespace mivo {

namespace {

constexpr std::string_view trailer_head = "\n#mivo-body-bytes:";
static_assert(trailer_head.size() + 20 + 1 == trailer_size);

// Fills `buffer` as far as the file goes.
std::size_t read_full(os::File& file, char* buffer, std::size_t size, std::error_code& ec) {
    std::size_t have = 0;
    while (have < size) {
        std::size_t got = file.read(buffer + have, size - have, ec);
        if (ec || got == 0) break;
        have += got;
    }
    return have;
}

std::optional<std::uint64_t> trailer_length(std::string_view trailer) {
    if (trailer.size() != trailer_size || !trailer.starts_with(trailer_head) || trailer.back() != '\n')
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : trailer.substr(trailer_head.size(), 20)) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::string message_trailer(std::uint64_t body_bytes) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(body_bytes));
    return std::string(trailer_head) + digits + "\n";
}

CopyResult print_message(os::File& file, std::string_view marker) {
    std::error_code ec;
    std::uint64_t size = file.size(ec);
    if (ec) return {Copied::read_failed, ec};
    // The whole frame is checked before a byte is written: a message is handed over whole or not at all.
    if (size < trailer_size + 2) return {Copied::malformed, {}};
    char trailer[trailer_size];
    std::size_t got = file.read_at(trailer, trailer_size, size - trailer_size, ec);
    if (ec) return {Copied::read_failed, ec};
    auto body_bytes = trailer_length(std::string_view(trailer, got));
    if (!body_bytes || *body_bytes > size - trailer_size - 2) return {Copied::malformed, {}};
    std::uint64_t head_bytes = size - trailer_size - *body_bytes;  // the sender and its line feed
    if (head_bytes > 65) return {Copied::malformed, {}};           // a sender is a perch id: at most 64 bytes
    char head[65];
    got = read_full(file, head, static_cast<std::size_t>(head_bytes), ec);
    if (ec) return {Copied::read_failed, ec};
    std::string_view sender(head, got);
    if (got != head_bytes || sender.back() != '\n') return {Copied::malformed, {}};
    sender.remove_suffix(1);
    if (!id_problem(sender).empty()) return {Copied::malformed, {}};

    std::vector<char> buffer(copy_chunk);
    std::string out;
    out.reserve(marker.size() + sender.size() + 1 + copy_chunk + 1);
    out.append(marker).append(sender).append("\n");
    std::uint64_t left = *body_bytes;
    char last = '\n';
    for (;;) {
        std::size_t want = left < copy_chunk ? static_cast<std::size_t>(left) : copy_chunk;
        got = read_full(file, buffer.data(), want, ec);
        if (ec) return {Copied::read_failed, ec};
        if (got != want) return {Copied::read_failed, std::make_error_code(std::errc::io_error)};  // shrank
        out.append(buffer.data(), got);
        left -= got;
        if (got > 0) last = buffer[got - 1];
        if (left == 0 && (*body_bytes == 0 || last != '\n')) out += '\n';
        os::write_stdout(out, ec);
        if (ec) return {Copied::write_failed, ec};
        if (left == 0) return {Copied::whole, {}};
        out.clear();
    }
}

}  // namespace mivo
