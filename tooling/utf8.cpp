#include "tooling/utf8.h"

namespace tooling {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 with `maximal` set to how many bytes form the
// longest prefix that could still have become well-formed (at least 1): that prefix is replaced as a whole.
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& maximal) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(at);
    maximal = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) lo = 0xA0;       // no overlongs
        else if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) lo = 0x90;       // no overlongs
        else if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;  // C0, C1, F5-FF and stray continuation bytes never start a sequence
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (at + k >= s.size()) return 0;
        unsigned char b = byte(at + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) return 0;
        maximal = k + 1;
    }
    return need;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t maximal = 1;
        std::size_t n = sequence_length(bytes, at, maximal);
        if (n > 0) {
            out.append(bytes.substr(at, n));
            at += n;
        } else {
            out.append(replacement);
            at += maximal;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t maximal = 1;
        std::size_t n = sequence_length(bytes, at, maximal);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::size_t character_boundary(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

}  // namespace tooling
