// Lossy UTF-8 decoding, as every captured stream is read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tooling {

// Returns `bytes` as valid UTF-8: each maximal subsequence that cannot start or continue a well-formed
// sequence (truncated sequences, overlongs, surrogates, bytes F5-FF, stray continuation bytes) becomes one
// U+FFFD, the Unicode Standard's recommended practice.
std::string decode_utf8_lossy(std::string_view bytes);

// Whether `bytes` is well-formed UTF-8 as a whole.
bool is_valid_utf8(std::string_view bytes);

// The largest cut at or before `at` (at most text.size()) that splits no character: a text cut there keeps
// every character it holds whole.
std::size_t character_boundary(std::string_view text, std::size_t at);

}  // namespace tooling
