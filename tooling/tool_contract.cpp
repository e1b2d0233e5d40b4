#include "tooling/tool_contract.h"

#include <algorithm>

namespace tooling {

std::string converted_tool_path() {
    std::string path(tool_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace tooling
