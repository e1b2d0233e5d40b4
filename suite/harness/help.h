// The text of -h/--help.
#pragma once

#include <string>
#include <string_view>

namespace suite {

// The whole help: usage line with `program`, the option rows, and the paragraphs that explain filters,
// threads, order, capture, the unstable options, how checks are declared and the environment variables.
std::string help_text(std::string_view program);

}  // namespace suite
