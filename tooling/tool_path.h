// Where the tool under test is: the one fact each built suite has of its own. Generated sources define it and
// include this header alone, so that a change to what the suite knows of the tool rebuilds none of them.
#pragma once

#include <string_view>

namespace tooling {

// Absolute path of the tool's executable, fixed when the suite is built (defined in a generated source).
extern const std::string_view tool_path;

}  // namespace tooling
