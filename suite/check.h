// One registered acceptance check: constant descriptive data and the operation that runs it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace suite {

// Whether a check must fail to pass; every check of this suite must not fail.
enum class ShouldFail { no, yes, yes_with_message };

// Which time thresholds apply to a check; every check here drives the tool end to end.
enum class CheckKind { unit, integration, doctest, unknown };

struct Check {
    std::string_view name;
    bool ignore = false;
    std::optional<std::string_view> ignore_message;
    std::string_view source_path;
    unsigned start_line = 0;
    unsigned start_col = 0;
    unsigned end_line = 0;
    unsigned end_col = 0;
    ShouldFail should_fail = ShouldFail::no;
    std::string_view should_fail_message;  // with yes_with_message: text the failure must contain
    bool compile_fail = false;
    bool compile_only = false;
    CheckKind kind = CheckKind::integration;
    void (*entry)() = nullptr;  // passes by returning, fails by throwing tooling::CheckFailure
};

// The registry as the harness sees it: constant, sorted by name.
using CheckRegistry = std::span<const Check>;

// Where every check of this suite is declared, and the column its name starts at.
inline constexpr std::string_view checks_source_path = "tests\\native_mivo";
inline constexpr unsigned name_column = 4;

constexpr Check integration_check(std::string_view name, unsigned line, void (*entry)()) {
    Check check;
    check.name = name;
    check.source_path = checks_source_path;
    check.start_line = line;
    check.start_col = name_column;
    check.end_line = line;
    check.end_col = name_column + static_cast<unsigned>(name.size());
    check.entry = entry;
    return check;
}

}  // namespace suite
