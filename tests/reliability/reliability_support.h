// What the reliability tests share: a short bound on every wait for the tool, a private temporary directory,
// a mark in the environment by which every process this test process starts (and whatever those start) is
// told from everyone else's, and the searches for what a run has left behind.
#pragma once

#include "platform/process.h"
#include "tests/support/process_env.h"
#include "tests/support/test_process.h"
#include "tests/support/verdicts.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace reliability {

// The bound set for this whole test process, before any thread starts, and the text a bounded wait ends with.
inline constexpr const char* bound_seconds = "3";
inline constexpr const char* timed_out = ": timed out after 3 s";

// The variable whose value marks this test process's descendants; each test process has its own value.
inline constexpr const char* owner_variable = "NATIVE_MIVO_RELIABILITY_OWNER";
std::string owner_mark();

using test_support::private_temp_dir;
// A new empty directory inside the private temporary directory, for one test's run.
std::filesystem::path fresh_dir(const std::string& stem);

// Processes still running (not zombies) that carry `mark` (by default this process's), other than this
// process: one line each, "PID CMDLINE". Waits a moment for processes that are being ended to go, so that only
// real leftovers are reported; a leftover lives far longer than that.
std::vector<std::string> leftover_processes(const std::string& mark = owner_mark());
// The same, at once, without waiting.
std::vector<std::string> marked_processes_now(const std::string& mark = owner_mark());

// One whole run of a program: how it ended and everything it wrote.
struct Ran {
    std::optional<platform::ExitStatus> status;
    std::string out;
    std::string err;
};

// Runs `program` with `args` and `env` on top of this process's environment, its input empty; `while_running`
// gets its pid. Past `guard` it is ended, and its status is then empty.
Ran run_process(const std::string& program, const std::vector<std::string>& args,
                const std::vector<platform::EnvChange>& env, const std::function<void(pid_t)>& while_running = {},
                std::chrono::seconds guard = std::chrono::seconds(150));

// How a run ended and the first 20,000 bytes of each stream, for a failure message.
std::string describe(const Ran& ran);

using test_support::failure_message_of;
using test_support::homes_in;
using test_support::ScopedEnv;
using test_support::VerdictRow;

}  // namespace reliability
