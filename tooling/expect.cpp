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

namespace {

// `message` with its "{}" filled with the quote of `text`, made in one piece: a message that quotes a flood
// costs one copy of it, never two.
std::string quoting(std::string_view message, const StreamText& text) {
    std::size_t at = message.find("{}");
    if (at == std::string_view::npos) return std::string(message);
    std::string note = cut_note(text.cut());
    std::string filled;
    filled.reserve(message.size() - 2 + text.kept().size() + note.size());
    filled.append(message.substr(0, at));
    filled.append(text.kept());
    filled.append(note);
    filled.append(message.substr(at + 2));
    return filled;
}

}  // namespace

void expect_contains(const StreamText& text, std::string_view marker, std::string_view message,
                     std::source_location where) {
    if (!contains(text, marker)) fail(quoting(message, text), where);
}

void expect_not_contains(const StreamText& text, std::string_view marker, std::string_view message,
                         std::source_location where) {
    if (contains(text, marker)) fail(quoting(message, text), where);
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
