// What whole runs of the suite against the fake tool select, counted from the registry so that a check added
// there changes no row of these tests. The poll checks need a tool that polls, which the fake is not: whole
// runs skip them by the words of their names.
#pragma once

#include "suite/registry.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reliability {

inline const std::vector<std::string> poll_words = {"poll", "spool", "deferred"};

inline std::size_t count_of_checks() { return suite::check_registry().size(); }

inline std::size_t count_of_checks_but_polls() {
    return static_cast<std::size_t>(
        std::count_if(suite::check_registry().begin(), suite::check_registry().end(), [](const suite::Check& check) {
            return std::none_of(poll_words.begin(), poll_words.end(), [&](const std::string& word) {
                return check.name.find(word) != std::string_view::npos;
            });
        }));
}

// Every check but the polls, all at once.
inline std::vector<std::string> args_for_all_but_polls() {
    return {
        "--test-threads", std::to_string(count_of_checks()), "--skip", poll_words[0], "--skip", poll_words[1], "--skip",
        poll_words[2]};
}

}  // namespace reliability
