// The suite's own environment, read-only. Nothing here ever changes the process environment: children get
// theirs explicitly (see process.h), so reading from several threads is safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The value of `name`, or nullopt when it is not set (or, on Windows, not valid Unicode).
std::optional<std::string> get_env(const std::string& name);

// Every "NAME=value" entry of the suite's environment, in the platform's order.
std::vector<std::string> environment_entries();

// This machine's name, as the reports of a run name it; empty when it cannot be had.
std::string host_name();

}  // namespace platform
