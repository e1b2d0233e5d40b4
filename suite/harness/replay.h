// The replay of a failed check's runs by the suite's own program, which repro.cmd hands its work to: cmd.exe
// reaches no path past 260 characters, carries no text outside its code page and cannot bound or clean up a
// run, and this program does all of that through the platform's own calls.
//
// The replay's plan (DIR/<check>/repro.plan) is UTF-8 text, one field a line, written beside repro.cmd from the
// same Replay as the script. NATIVE_MIVO_REPLAY=PATH (a check's folder, or a file in it such as its repro.cmd)
// makes the program replay that folder's plan instead of running the checks.
#pragma once

#include "suite/harness/artifacts.h"

#include <string>
#include <string_view>

namespace suite {

inline constexpr const char* env_replay = "NATIVE_MIVO_REPLAY";
inline constexpr const char* replay_plan_file = "repro.plan";

// The plan of `replay`, as the replaying program reads it.
std::string replay_plan(const Replay& replay, std::string_view check_name);
// The plan of one run, from home_before_run, with its input in `stdin` and the default bound.
std::string replay_plan(const tooling::RunRecord& run, std::string_view check_name);

// Replays the plan of the folder `named` (as NATIVE_MIVO_REPLAY gives it) and ends the process: with the judged
// run's status; 124 past the check's bound; 130 when interrupted; 125, having run nothing, when the plan or the
// home cannot be had. Whatever it started is ended and its home removed at every end.
[[noreturn]] void replay_and_exit(const std::string& named);

}  // namespace suite
