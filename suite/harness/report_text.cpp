#include "suite/harness/report_text.h"

#include "tooling/format.h"
#include "tooling/utf8.h"

#include <cstdio>

namespace suite {

std::string seconds_text(std::chrono::nanoseconds elapsed, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, std::chrono::duration<double>(elapsed).count());
    return text;
}

std::string check_label(const Check& check) {
    using tooling::fill;
    if (check.should_fail != ShouldFail::no) return fill("{} - should panic", check.name);
    if (check.compile_fail) return fill("{} - compile fail", check.name);
    if (check.compile_only) return fill("{} - compile", check.name);
    return std::string(check.name);
}

std::string within_field_bound(std::string_view text) {
    if (text.size() <= report_field_bound) return std::string(text);
    std::size_t head = tooling::character_boundary(text, report_field_bound / 2);
    // The tail starts after a cut character rather than before it, so head and tail together stay within the bound.
    std::size_t tail = text.size() - report_field_bound / 2;
    while (tail < text.size() && tooling::character_boundary(text, tail) != tail) ++tail;
    return tooling::fill(
        "{}\n[... {} bytes left out here, past what a reader of this file takes; the console's "
        "report has them ...]\n{}",
        text.substr(0, head), tail - head, text.substr(tail));
}

}  // namespace suite
