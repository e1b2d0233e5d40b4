#include "tooling/stream_bounds.h"

#include "tooling/format.h"

namespace tooling {

namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string over_limit_text(std::string_view stream_name) {
    return fill("{} exceeded {} MiB", stream_name, stream_limit >> 20);
}

std::string quote_stream(std::string_view text) {
    if (text.size() <= quote_limit) return std::string(text);
    std::size_t head = quote_limit / 2;
    std::size_t tail_start = text.size() - quote_limit / 2;
    // Cut on character boundaries, so the quote stays valid text.
    while (head > 0 && continuation_byte(text[head])) --head;
    while (tail_start < text.size() && continuation_byte(text[tail_start])) ++tail_start;
    return fill("{}\n[... {} bytes left out ...]\n{}", text.substr(0, head), tail_start - head,
                text.substr(tail_start));
}

}  // namespace tooling
