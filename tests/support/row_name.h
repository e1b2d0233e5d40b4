// How every table of cases names and prints its rows: by the row's `name`. A test's name is that name alone, so
// listings are the same from build to build; a failure shows the row by that name, never by its bytes.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

template <class Row>
concept NamedRow = requires(const Row& row) {
    std::string_view(row.name);
};

// GoogleTest finds a row's printer in the row's own namespace: a table brings this one there with
// `using test_support::PrintTo;`.
template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* os) {
    *os << std::string_view(row.name);
}

// A test's name from its row: the row's name with every character GoogleTest does not take in a name (all but
// A-Z a-z 0-9 _) as '_', or a whole number as itself. A named row that would print as anything but its name
// (its printer not brought in) ends the registration, so no table can slip back to printing bytes.
struct RowName {
    template <class Row>
    std::string operator()(const testing::TestParamInfo<Row>& info) const {
        if constexpr (std::integral<Row>) {
            return std::to_string(info.param);
        } else {
            static_assert(NamedRow<Row>, "a table's rows carry their name in `name`");
            const std::string_view name(info.param.name);
            if (testing::PrintToString(info.param) != name) {
                throw std::logic_error("the row \"" + std::string(name) +
                                       "\" does not print as its name: add `using test_support::PrintTo;` beside "
                                       "its type");
            }
            std::string test_name;
            for (char c : name) {
                bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                test_name += kept ? c : '_';
            }
            return test_name;
        }
    }
};

}  // namespace test_support
