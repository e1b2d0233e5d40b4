/*
 * Runs a check and turns the CheckFailure it throws into a value; any other exception passes
 * through, and the message form builds on the first.
 */
#include "tests/support/verdicts.h"

namespace test_support {

std::optional<tooling::CheckFailure> failure_of(const std::function<void()>& check) {
    try {
        check();
    } catch (const tooling::CheckFailure& failure) {
        return failure;
    }
    return std::nullopt;
}

std::optional<std::string> failure_message_of(const std::function<void()>& check) {
    std::optional<tooling::CheckFailure> failure = failure_of(check);
    if (!failure) return std::nullopt;
    return failure->message();
}

}  // namespace test_support
