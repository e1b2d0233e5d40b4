// The helper child of the platform tests: what it does is chosen by its arguments (see test_child.cpp).
#pragma once

#include <string>
#include <vector>

// `args` holds every argument as UTF-8, the program path first. The standard streams are in binary mode.
int run_test_child(const std::vector<std::string>& args);

// Starts `program` with `arguments` as a plain child of this process, the way a tool would (same process
// group / job, inheriting the standard streams), and leaves it running. Defined by each platform's entry.
bool start_grandchild(const std::string& program, const std::vector<std::string>& arguments);
