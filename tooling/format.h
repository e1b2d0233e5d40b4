// A small "{}" filler: each "{}" in the pattern takes the next argument, in order. GCC 12 has no
// std::format; this covers what our messages need (texts and integers) and nothing more.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

namespace tooling {

inline void append_text(std::string& out, std::string_view text) { out.append(text); }
inline void append_text(std::string& out, const std::string& text) { out.append(text); }
inline void append_text(std::string& out, const char* text) { out.append(text); }
inline void append_text(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_text(std::string& out, T value) {
    out.append(std::to_string(value));
}

namespace detail {
inline void fill_from(std::string& out, std::string_view pattern) { out.append(pattern); }

template <typename First, typename... Rest>
void fill_from(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
    std::size_t at = pattern.find("{}");
    if (at == std::string_view::npos) {
        out.append(pattern);
        return;
    }
    out.append(pattern.substr(0, at));
    append_text(out, first);
    fill_from(out, pattern.substr(at + 2), rest...);
}
}  // namespace detail

// fill("{} passed; {} failed", 3, 0) == "3 passed; 0 failed". Surplus placeholders stay as they are.
template <typename... Args>
std::string fill(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(args));
    detail::fill_from(out, pattern, args...);
    return out;
}

}  // namespace tooling
