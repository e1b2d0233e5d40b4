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

    void write(std::string_view text) {
        writer_(text);
        note_written(text);
    }
    void coloured(std::string_view text, Colour colour);
    bool colour() const noexcept { return colour_; }
    // Ends a line the report left open ("test x ... " before its result), for a run that ends without it.
    void end_line() {
        if (!at_line_start_) write("\n");
    }

private:
    void note_written(std::string_view text) noexcept {
        if (!text.empty()) at_line_start_ = text.back() == '\n';
    }

    Writer writer_;
    bool colour_;
    bool at_line_start_ = true;
};

}  // namespace suite
