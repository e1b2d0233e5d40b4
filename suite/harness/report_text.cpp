#include "suite/harness/report_text.h"

#include "tooling/format.h"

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

}  // namespace suite
