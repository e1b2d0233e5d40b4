#include "record.h"

#include <cstdio>

namespace mivo {

namespace {

// Nested values are skipped by recursion; a record is a flat object, so nesting deeper than this is no record
// of ours, and the bound keeps a hostile file from exhausting the stack.
constexpr int max_nesting = 32;

// A reader for one flat object: strings, numbers, literals; nested values are skipped as a whole.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<PerchRecord> record() {
        PerchRecord result;
        skip_space();
        if (!take('{')) return std::nullopt;
        skip_space();
        if (take('}')) return finish(result);
        for (;;) {
            skip_space();
            auto key = string();
            if (!key) return std::nullopt;
            skip_space();
            if (!take(':')) return std::nullopt;
            skip_space();
            if (!member(*key, result)) return std::nullopt;
            skip_space();
            if (take(',')) continue;
            if (take('}')) return finish(result);
            return std::nullopt;
        }
    }

private:
    std::optional<PerchRecord> finish(PerchRecord& result) {
        skip_space();
        if (pos_ != text_.size()) return std::nullopt;
        return std::move(result);
    }

    bool member(const std::string& key, PerchRecord& out) {
        if (peek() == '"') {
            auto value = string();
            if (!value) return false;
            if (key == "mivo_id") out.mivo_id = std::move(*value);
            else if (key == "mode") out.mode = std::move(*value);
            else if (key == "started") out.started = std::move(*value);
            else if (key == "session_id") out.session_id = std::move(*value);
            else if (key == "state") out.state = std::move(*value);
            return true;
        }
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            auto value = integer();
            if (!value) return skip_number();
            if (key == "pid") out.pid = *value;
            return true;
        }
        return skip_value();
    }

    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool take(char c) {
        if (peek() != c || pos_ >= text_.size()) return false;
        ++pos_;
        return true;
    }
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::optional<std::uint32_t> hex4() {
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return std::nullopt;
        }
        return value;
    }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;  // bytes outside escapes are kept as they are, valid UTF-8 or not
                continue;
            }
            if (pos_ >= text_.size()) return std::nullopt;
            char e = text_[pos_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto cp = hex4();
                if (!cp) return std::nullopt;
                if (*cp >= 0xD800 && *cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
                    std::size_t mark = pos_;
                    pos_ += 2;
                    auto low = hex4();
                    if (low && *low >= 0xDC00 && *low < 0xE000) {
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    } else {
                        pos_ = mark;
                    }
                }
                if (*cp >= 0xD800 && *cp < 0xE000) *cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
                append_utf8(out, *cp);
                break;
            }
            default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::int64_t> integer() {
        std::size_t start = pos_;
        bool negative = take('-');
        std::int64_t value = 0;
        bool digits = false;
        while (peek() >= '0' && peek() <= '9') {
            int digit = peek() - '0';
            if (value > (INT64_MAX - digit) / 10) {
                pos_ = start;
                return std::nullopt;
            }
            value = value * 10 + digit;
            ++pos_;
            digits = true;
        }
        if (!digits || peek() == '.' || peek() == 'e' || peek() == 'E') {
            pos_ = start;
            return std::nullopt;
        }
        return negative ? -value : value;
    }

    bool skip_number() {
        std::size_t start = pos_;
        while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
        return pos_ > start;
    }

    bool skip_value(int depth = 0) {
        char c = peek();
        if (c == '"') return string().has_value();
        if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
        for (std::string_view literal : {"true", "false", "null"}) {
            if (text_.substr(pos_, literal.size()) == literal) {
                pos_ += literal.size();
                return true;
            }
        }
        if (c == '{' || c == '[') {
            if (depth >= max_nesting) return false;
            char close = c == '{' ? '}' : ']';
            ++pos_;
            skip_space();
            if (take(close)) return true;
            for (;;) {
                skip_space();
                if (c == '{') {
                    if (!string()) return false;
                    skip_space();
                    if (!take(':')) return false;
                    skip_space();
                }
                if (!skip_value(depth + 1)) return false;
                skip_space();
                if (take(',')) continue;
                return take(close);
            }
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (byte < 0x20 || byte == 0x7F) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(byte));
            out += buffer;
        } else {
            out += c;
        }
    }
    return out;
}

std::string encode_record(const PerchRecord& r) {
    std::string out = "{\"mivo_id\":\"" + json_escape(r.mivo_id) + "\",\"pid\":" + std::to_string(r.pid) +
                      ",\"mode\":\"" + json_escape(r.mode) + "\",\"started\":\"" + json_escape(r.started) +
                      "\",\"session_id\":\"" + json_escape(r.session_id) + "\",\"state\":\"" + json_escape(r.state) +
                      "\"}";
    return out;
}

std::optional<PerchRecord> decode_record(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // tolerate a byte order mark
    return Reader(text).record();
}

std::string utc_timestamp(std::int64_t seconds) {
    // Civil date from a day count (proleptic Gregorian), so no time zone database or OS call is involved.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t in_day = seconds - days * 86400;
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600),
                  static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
    return buffer;
}

}  // namespace mivo
