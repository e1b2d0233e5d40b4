// How much of a tool's output the suite keeps, and how a failure message quotes it. A tool that floods its
// output must neither exhaust the machine nor be stopped for it: each captured stream is read to its end and
// kept whole up to a bound; past it, by its head and its tail, with the count of the bytes left out between.
#pragma once

#include "platform/pipe.h"

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tooling {

// Bytes of one stream the suite keeps: the whole stream up to here; past it, its first and its last half.
inline constexpr std::size_t stream_limit = std::size_t{64} << 20;

using platform::StreamCut;

// A stream's text as the checks judge and quote it: whole, or past the bound its head followed directly by
// its tail, cut at `cut()->at`. A marker is looked for in the head and in the tail, never across the cut, so
// two halves that meet there never make one up; what was left out cannot be searched.
class StreamText {
public:
    StreamText() : text_(std::make_shared<const std::string>()) {}
    explicit StreamText(std::string text, std::optional<StreamCut> cut = std::nullopt)
        : text_(std::make_shared<const std::string>(std::move(text))), cut_(cut) {}
    StreamText(std::shared_ptr<const std::string> text, std::optional<StreamCut> cut)
        : text_(std::move(text)), cut_(cut) {}

    // What is kept: the whole text, or its head and tail joined.
    const std::string& kept() const noexcept { return *text_; }
    const std::optional<StreamCut>& cut() const noexcept { return cut_; }
    bool empty() const noexcept { return text_->empty(); }

    friend bool operator==(const StreamText& text, std::string_view other) { return text.kept() == other; }
    friend std::ostream& operator<<(std::ostream& out, const StreamText& text);

private:
    std::shared_ptr<const std::string> text_;
    std::optional<StreamCut> cut_;
};

// Substring test on what is kept: plain and case-sensitive, in the head or the tail.
bool contains(const StreamText& text, std::string_view marker);

// A stream as a failure message quotes it: whole, as it is, when nothing was left out ("not shortened");
// otherwise what is kept, followed by a line that says how many bytes were left out after the head.
std::string quote_stream(std::string_view text);
std::string quote_stream(const StreamText& text);

// The line quote_stream puts after a stream that was cut ("" for one kept whole), with its line feed first.
std::string cut_note(const std::optional<StreamCut>& cut);

}  // namespace tooling
