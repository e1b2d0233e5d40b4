#include "tooling/time_scale.h"

#include "tooling/format.h"

#include <cmath>

namespace tooling {

namespace {

thread_local double current_factor = 1;

}  // namespace

std::optional<double> parse_time_scale(const std::string& value) {
    // Digits, then at most one point with digits after it: no sign, exponent, "inf" or "nan" to trip on.
    std::size_t point = value.find('.');
    std::string whole = value.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : value.substr(point + 1);
    auto digits = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || (point != std::string::npos && !digits(fraction))) return std::nullopt;
    // Only the first digits count for a factor; more of them changes nothing a millisecond can show.
    double factor = 0;
    for (char c : whole.substr(0, 12)) factor = factor * 10 + (c - '0');
    if (whole.size() > 12) factor *= std::pow(10.0, static_cast<double>(whole.size() - 12));
    double place = 0.1;
    for (char c : fraction.substr(0, 9)) {
        factor += (c - '0') * place;
        place /= 10;
    }
    return factor;
}

CheckTimeScale::CheckTimeScale(double factor) : previous_(current_factor) { current_factor = factor; }

CheckTimeScale::~CheckTimeScale() { current_factor = previous_; }

std::chrono::milliseconds scaled(std::chrono::milliseconds time) {
    if (current_factor == 1) return time;
    return std::chrono::milliseconds(std::llround(static_cast<double>(time.count()) * current_factor));
}

std::string duration_text(std::chrono::milliseconds time) {
    std::string text = fill("{}", time.count() / 1000);
    if (long long rest = time.count() % 1000; rest != 0) {
        std::string fraction = fill("{}", 1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

}  // namespace tooling
