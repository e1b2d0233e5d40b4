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

std::string cut_note(const std::optional<StreamCut>& cut) {
    if (!cut) return {};
    return fill(
        "\n(the suite keeps the first and the last {} MiB of a stream: {} bytes of this one were left out "
        "after its first {} bytes)",
        stream_limit / 2 >> 20, cut->left_out, cut->at);
}

std::string quote_stream(const StreamText& text) { return text.kept() + cut_note(text.cut()); }

}  // namespace tooling
