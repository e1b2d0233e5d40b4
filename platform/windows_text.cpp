#include "platform/windows_text.h"

#include <algorithm>
#include <cstdint>

namespace platform::windows_text {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at `at`; on success advances `at` past it. On failure advances `at` past the
// maximal invalid prefix (at least one byte), the unit that a lossy decoder replaces by one U+FFFD.
bool decode_utf8(std::string_view text, std::size_t& at, char32_t& out) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead < 0x80) {
        out = lead;
        ++at;
        return true;
    }
    std::size_t length;
    char32_t value;
    // The bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++at;
        return false;
    }
    std::size_t i = at + 1;
    for (std::size_t k = 1; k < length; ++k, ++i) {
        if (i >= text.size()) {
            at = i;
            return false;
        }
        unsigned char next = byte(i);
        bool fits = k == 1 ? (next >= low && next <= high) : is_continuation(next);
        if (!fits) {
            at = i;
            return false;
        }
        value = (value << 6) | (next & 0x3F);
    }
    at = i;
    out = value;
    return true;
}

void append_utf16(std::u16string& out, char32_t code_point) {
    if (code_point < 0x10000) {
        out.push_back(static_cast<char16_t>(code_point));
    } else {
        code_point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    }
}

void append_utf8(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

// Decodes one code point of UTF-16 at `at`, advancing past it; false for an unpaired surrogate (skipped).
bool decode_utf16(std::u16string_view text, std::size_t& at, char32_t& out) {
    char16_t unit = text[at++];
    if (unit < 0xD800 || unit > 0xDFFF) {
        out = unit;
        return true;
    }
    if (unit <= 0xDBFF && at < text.size() && text[at] >= 0xDC00 && text[at] <= 0xDFFF) {
        out = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[at++] - 0xDC00);
        return true;
    }
    return false;
}

}  // namespace

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point;
        if (!decode_utf8(text, at, code_point)) return std::nullopt;
        append_utf16(out, code_point);
    }
    return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point;
        append_utf16(out, decode_utf8(text, at, code_point) ? code_point : replacement);
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point;
        if (!decode_utf16(text, at, code_point)) return std::nullopt;
        append_utf8(out, code_point);
    }
    return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point;
        append_utf8(out, decode_utf16(text, at, code_point) ? code_point : replacement);
    }
    return out;
}

void append_argument(std::string& command_line, std::string_view argument) {
    // The runtime splits at blanks and tabs outside quotes; newlines and vertical tabs are quoted as well,
    // since other parsers of the same line (CommandLineToArgvW among them) treat them as separators too.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        command_line.append(argument);
        return;
    }
    command_line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n backslashes and \" read back as n backslashes and a literal quote.
            command_line.append(2 * backslashes + 1, '\\');
        } else {
            command_line.append(backslashes, '\\');
        }
        backslashes = 0;
        command_line.push_back(c);
    }
    // Before the closing quote, 2n backslashes read back as n.
    command_line.append(2 * backslashes, '\\');
    command_line.push_back('"');
}

std::optional<std::string> build_command_line(std::string_view program, const std::vector<std::string>& arguments) {
    if (program.find('"') != std::string_view::npos) return std::nullopt;
    std::string line;
    // The first word knows no escapes: quotes are needed for blanks only, and a trailing backslash is fine.
    if (program.empty() || program.find_first_of(" \t\n\v") != std::string_view::npos) {
        line.push_back('"');
        line.append(program);
        line.push_back('"');
    } else {
        line.append(program);
    }
    for (const std::string& argument : arguments) {
        line.push_back(' ');
        append_argument(line, argument);
    }
    return line;
}

std::u16string_view entry_name(std::u16string_view entry) {
    std::size_t equals = entry.find(u'=', 1);
    return equals == std::u16string_view::npos ? entry : entry.substr(0, equals);
}

int compare_names_upper_ordinal(std::u16string_view a, std::u16string_view b) {
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        char16_t x = upper(a[i]), y = upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::optional<std::vector<std::u16string>> merge_environment(std::vector<std::u16string> entries,
                                                             const std::vector<WideEnvChange>& changes,
                                                             NameOrder order) {
    for (const WideEnvChange& change : changes) {
        const std::u16string& name = change.name;
        if (name.empty() || name.find(u'=', 1) != std::u16string::npos || name.find(u'\0') != std::u16string::npos)
            return std::nullopt;
        if (change.value && change.value->find(u'\0') != std::u16string::npos) return std::nullopt;
        std::erase_if(entries, [&](const std::u16string& entry) { return order(entry_name(entry), name) == 0; });
        if (change.value) entries.push_back(name + u"=" + *change.value);
    }
    std::stable_sort(entries.begin(), entries.end(), [&](const std::u16string& a, const std::u16string& b) {
        return order(entry_name(a), entry_name(b)) < 0;
    });
    return entries;
}

std::u16string environment_block(const std::vector<std::u16string>& entries) {
    std::u16string block;
    for (const std::u16string& entry : entries) {
        block.append(entry);
        block.push_back(u'\0');
    }
    if (entries.empty()) block.push_back(u'\0');
    block.push_back(u'\0');
    return block;
}

}  // namespace platform::windows_text
