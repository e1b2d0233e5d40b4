// The run a check makes to close down once every expectation held.
#pragma once

#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

#include <initializer_list>
#include <string_view>

namespace checks {

// A closing run, made once every expectation held: its outcome, even a failure to start, is ignored.
inline void closing_run(const tooling::IsolatedHome& home, std::initializer_list<std::string_view> args) {
    (void)tooling::ToolRunner::for_home(home).add_args(args).run();
}

}  // namespace checks
