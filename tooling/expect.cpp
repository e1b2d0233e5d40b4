#include "tooling/expect.h"

namespace tooling {

void fail(std::string message, std::source_location where) { throw CheckFailure(std::move(message), where); }

void expect_contains(std::string_view text, std::string_view marker, std::string_view message,
                     std::source_location where) {
    if (!contains(text, marker)) fail(fill(message, quote_stream(text)), where);
}

void expect_not_contains(std::string_view text, std::string_view marker, std::string_view message,
                         std::source_location where) {
    if (contains(text, marker)) fail(fill(message, quote_stream(text)), where);
}

void expect_contains(const StreamText& text, std::string_view marker, std::string_view message,
                     std::source_location where) {
    if (!contains(text, marker)) fail(fill(message, quote_stream(text)), where);
}

void expect_not_contains(const StreamText& text, std::string_view marker, std::string_view message,
                         std::source_location where) {
    if (contains(text, marker)) fail(fill(message, quote_stream(text)), where);
}

void expect_that(bool condition, std::string_view message, std::source_location where) {
    if (!condition) fail(std::string(message), where);
}

void expect_true(bool condition, std::string_view description, std::source_location where) {
    if (!condition) fail(fill("assertion failed: {}", description), where);
}

void fail_step(std::string_view message, std::string_view error, std::source_location where) {
    fail(fill("{}: {}", message, error), where);
}

}  // namespace tooling
