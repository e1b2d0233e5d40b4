// The report's output: plain or coloured text through one writer. A writer that fails throws
// std::system_error; the harness turns that into its "io error" line and exit status 101.
#pragma once

#include <functional>
#include <string_view>

namespace suite {

enum class Colour { green, red, yellow, cyan };

class Console {
public:
    using Writer = std::function<void(std::string_view)>;
    Console(Writer writer, bool colour) : writer_(std::move(writer)), colour_(colour) {}

    void write(std::string_view text) { writer_(text); }
    void coloured(std::string_view text, Colour colour);
    bool colour() const noexcept { return colour_; }

private:
    Writer writer_;
    bool colour_;
};

}  // namespace suite
