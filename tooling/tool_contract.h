// What the suite knows of the tool under test: where it is, and the variables it reads.
#pragma once

#include "tooling/tool_path.h"

#include <string>
#include <string_view>

namespace tooling {

// The tool path as written into the home's settings file: every backslash turned into a forward slash.
std::string converted_tool_path();

inline constexpr std::string_view env_home = "HOME";
inline constexpr std::string_view env_userprofile = "USERPROFILE";
inline constexpr std::string_view env_ulm_home = "ULM_HOME";
inline constexpr std::string_view env_session_id = "MIVO_SESSION_ID";

// The tool's state directory inside a home, and its tree of perches inside that.
inline constexpr std::string_view state_dir_name = ".ulm";
inline constexpr std::string_view perch_tree_name = "mivoery";

}  // namespace tooling
