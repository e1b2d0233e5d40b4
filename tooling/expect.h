// How a check fails: one exception type, raised by the first expectation that does not hold, carrying the
// failure message and the source location of that expectation. The harness catches it and reports it.
#pragma once

#include "tooling/format.h"
#include "tooling/stream_bounds.h"

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace tooling {

class CheckFailure : public std::exception {
public:
    CheckFailure(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    // The message moved out, for a catcher that keeps it: a message that quotes a flood is held only once.
    std::string take_message() noexcept { return std::move(message_); }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Raises the failure at once; every expectation below ends here when it does not hold.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

// Equality expectation with a message: "assertion `left == right` failed: MSG\n  left: A\n right: E".
template <typename A, typename E>
void expect_eq(const A& actual, const E& expected, std::string_view message,
               std::source_location where = std::source_location::current()) {
    if (actual == expected) return;
    fail(fill("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, actual, expected), where);
}

// Equality expectation without a message: "assertion `left == right` failed\n  left: A\n right: E".
template <typename A, typename E>
void expect_eq(const A& actual, const E& expected, std::source_location where = std::source_location::current()) {
    if (actual == expected) return;
    fail(fill("assertion `left == right` failed\n  left: {}\n right: {}", actual, expected), where);
}

// Formatted expectation: `text` contains `marker`, else fail with `message`, its "{}" filled with `text` as
// quote_stream quotes it.
void expect_contains(std::string_view text, std::string_view marker, std::string_view message,
                     std::source_location where = std::source_location::current());
void expect_contains(const StreamText& text, std::string_view marker, std::string_view message,
                     std::source_location where = std::source_location::current());

// Formatted expectation: `text` does not contain `marker`, else fail with `message` filled with `text`.
void expect_not_contains(std::string_view text, std::string_view marker, std::string_view message,
                         std::source_location where = std::source_location::current());
void expect_not_contains(const StreamText& text, std::string_view marker, std::string_view message,
                         std::source_location where = std::source_location::current());

// Formatted expectation on any condition; `message` is used as given (already filled by the caller).
void expect_that(bool condition, std::string_view message,
                 std::source_location where = std::source_location::current());

// Condition without a message of its own: "assertion failed: DESCRIPTION".
void expect_true(bool condition, std::string_view description,
                 std::source_location where = std::source_location::current());

// A step that failed with an OS error: "MESSAGE: DESCRIPTION OF THE ERROR".
[[noreturn]] void fail_step(std::string_view message, std::string_view error,
                            std::source_location where = std::source_location::current());

// Substring test, plain and case-sensitive; the empty marker is contained in every text.
inline bool contains(std::string_view text, std::string_view marker) {
    return text.find(marker) != std::string_view::npos;
}

}  // namespace tooling
