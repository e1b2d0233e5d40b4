#include "tooling/stream_bounds.h"

#include "tooling/format.h"

#include <ostream>

namespace tooling {

std::ostream& operator<<(std::ostream& out, const StreamText& text) { return out << quote_stream(text); }

bool contains(const StreamText& text, std::string_view marker) {
    std::string_view kept = text.kept();
    if (!text.cut()) return kept.find(marker) != std::string_view::npos;
    std::size_t at = text.cut()->at;
    return kept.substr(0, at).find(marker) != std::string_view::npos ||
           kept.substr(at).find(marker) != std::string_view::npos;
}

std::string quote_stream(std::string_view text) { return std::string(text); }

std::string quote_stream(const StreamText& text) {
    if (!text.cut()) return text.kept();
    return fill(
        "{}\n(the suite keeps the first and the last {} MiB of a stream: {} bytes of this one were left out "
        "after its first {} bytes)",
        text.kept(), stream_limit / 2 >> 20, text.cut()->left_out, text.cut()->at);
}

}  // namespace tooling
