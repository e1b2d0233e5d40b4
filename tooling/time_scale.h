// The poll checks' fixed pauses and windows, stretched for slow machines and slow tools. Those checks look for
// no sign of readiness: a poll gets a fixed time to register its perch, the idle window is fixed and so is the
// wake window. NATIVE_MIVO_TIME_SCALE (a factor of at least 1, default 1) stretches all three alike; it never
// shortens them, and at 1 the checks keep their own timing to the millisecond.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tooling {

inline constexpr const char* time_scale_variable = "NATIVE_MIVO_TIME_SCALE";
inline constexpr double largest_time_scale = 1000;

// Parses a value of the variable: a decimal number such as "3" or "2.5"; nullopt when it is not one.
std::optional<double> parse_time_scale(const std::string& value);

// While it lives, the checks the calling thread runs stretch their pauses and windows by `factor` (>= 1).
class CheckTimeScale {
public:
    explicit CheckTimeScale(double factor);
    ~CheckTimeScale();
    CheckTimeScale(const CheckTimeScale&) = delete;
    CheckTimeScale& operator=(const CheckTimeScale&) = delete;

private:
    double previous_;
};

// `time` as the running check spends it: stretched by the factor, to the millisecond.
std::chrono::milliseconds scaled(std::chrono::milliseconds time);

// A duration as a message states it: "2 s", "2.5 s", "0.75 s".
std::string duration_text(std::chrono::milliseconds time);

}  // namespace tooling
