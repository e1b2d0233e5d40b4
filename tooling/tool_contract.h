// What the suite knows of the tool under test: where it is, and the variables it reads.
#pragma once

#include <string>
#include <string_view>

namespace tooling {

// Absolute path of the tool's executable, fixed when the suite is built (defined in a generated source).
extern const std::string_view tool_path;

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
