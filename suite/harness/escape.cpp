#include "suite/harness/escape.h"

#include "tooling/utf8.h"

#include <cstdio>

namespace suite {

namespace {
constexpr std::string_view replacement = "\xEF\xBF\xBD";
}  // namespace

std::string json_string(std::string_view bytes) {
    std::string text = tooling::decode_utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += code;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string xml_text(std::string_view bytes, bool attribute) {
    std::string text = tooling::decode_utf8_lossy(bytes);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        // U+FFFE and U+FFFF are EF BF BE / EF BF BF in UTF-8.
        if (u == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            out += replacement;
            i += 2;
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\r': out += "&#13;"; break;  // a raw one would be folded into a line end by any reader
        default:
            // XML cannot carry the other controls at all: each shows as its own picture (U+2400 to U+241F), so
            // that a NUL and an ESC still read apart, and neither looks like a byte that was not UTF-8.
            if (u < 0x20) {
                out += "\xE2\x90";
                out.push_back(static_cast<char>(0x80 + u));
            } else {
                out += c;
            }
        }
    }
    return out;
}

}  // namespace suite
