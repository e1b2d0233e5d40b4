// The command line of the tool: every command, its arguments and its exit status.
//
// Exit status: 0 done; 1 the command could not be carried out (no such perch, no message to answer, the
// caller's perch unknown, a file-system failure); 2 the command line itself is wrong, nothing was done.
#pragma once

#include <string>
#include <vector>

namespace mivo {

int run(const std::vector<std::string>& arguments);

}  // namespace mivo
