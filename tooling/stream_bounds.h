// How much of a tool's output the suite keeps and how much of it a failure message quotes. A tool that floods
// its output must neither exhaust the machine nor bury the report: each captured stream is bounded, and a
// message quotes a long stream by its head and tail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tooling {

// Bytes a captured stream may bring; one more ends the tool's tree and fails the run.
inline constexpr std::size_t stream_limit = std::size_t{64} << 20;

// The error a run gets when `stream_name` ("standard output", "standard error") went past the limit:
// "standard error exceeded 64 MiB".
std::string over_limit_text(std::string_view stream_name);

// Streams up to this size are quoted whole.
inline constexpr std::size_t quote_limit = std::size_t{64} << 10;

// `text` as a failure message quotes it: whole when it is at most `quote_limit` bytes; otherwise its first
// and last 32 KiB (cut between characters) around a line that says how many bytes were left out.
std::string quote_stream(std::string_view text);

}  // namespace tooling
