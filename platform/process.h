// Child processes started from an executable path, with an explicit argument list and environment.
//
// No shell is involved: the arguments reach the program exactly. The child gets exactly its three standard
// streams (each piped, inherited or closed) and nothing else of ours; it runs in a process group (a job
// object on Windows) of its own, so that ending it forcibly ends whatever it started too. A Child that goes
// out of scope does not end the process, but it is still reaped once it exits.
#pragma once

#include "platform/pipe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {

// null: connected to the null device; closed: not open at all in the child (a caller's own stream closed).
enum class Stdio { piped, inherit, null, closed };

// One change to the inherited environment: a value to set, or no value to remove the name. Names compare as
// the platform compares them (without regard to case on Windows); a later change to a name wins.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct SpawnRequest {
    std::string program;                 // absolute path of the executable
    std::vector<std::string> arguments;  // argv[1..]; argv[0] is the program path
    std::vector<EnvChange> environment;  // applied, in order, to the suite's own environment
    Stdio stdin_mode = Stdio::piped;
    Stdio stdout_mode = Stdio::piped;
    Stdio stderr_mode = Stdio::piped;
};

// How a process ended: its exit code (on Windows the 32-bit code read as signed), or none when it was ended
// by a signal. `raw` is the platform's own status word, for diagnostics.
struct ExitStatus {
    std::optional<std::int32_t> code;
    std::uint32_t raw = 0;

    bool success() const noexcept { return code && *code == 0; }
    std::int32_t code_or(std::int32_t fallback) const noexcept { return code ? *code : fallback; }
};

// The platform's diagnostic rendering of a status, showing the exit code in unsigned decimal
// ("exit status: 3"; "signal: 9" where a signal ended the process).
std::string describe(const ExitStatus& status);

// The status a shell gives for a program that ended so: its exit code, or 128 plus the signal that ended it;
// on Windows STATUS_CONTROL_C_EXIT (a program ended by Ctrl-C) counts as SIGINT, 130.
std::int32_t shell_status(const ExitStatus& status);

class Child {
public:
    // Starts the process; on failure `ec` carries the OS's reason (for example "No such file or directory").
    static std::optional<Child> spawn(const SpawnRequest& request, std::error_code& ec);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The parent's ends of the piped streams; each may be taken once.
    PipeEnd take_stdin();
    PipeEnd take_stdout();
    PipeEnd take_stderr();

    // The status once the process has ended, without blocking; nullopt while it runs.
    std::optional<ExitStatus> try_wait(std::error_code& ec);
    // Blocks until the process ends, or until `deadline` when one is given (nullopt: still running).
    std::optional<ExitStatus> wait(std::optional<std::chrono::steady_clock::time_point> deadline, std::error_code& ec);
    // Ends the process forcibly (exit code 1 on Windows); an already ended process counts as ended.
    void kill(std::error_code& ec);
    // Ends the process and everything it started in its group / job.
    void kill_tree(std::error_code& ec);

    std::uint64_t id() const noexcept;

    struct State;

private:
    explicit Child(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// How long, once a process tree has been ended, a caller waits for the process to be reaped and for its own
// threads on the tree's pipes to see their end, before it leaves them behind: something outside the tree may
// hold a pipe beyond any bound of ours.
inline constexpr std::chrono::seconds end_grace{2};

// Ends `child` with everything it started, then reaps it, waiting at most `grace`. Errors are ignored: the
// tree is being ended either way.
void end_tree_and_reap(Child& child, std::chrono::steady_clock::duration grace = end_grace) noexcept;

// How long the end of a run goes on ending what it started before it gives up on what still runs.
inline constexpr std::chrono::seconds end_bound{5};

// Ends, forcibly, every process the run started and whatever those started, in whatever process group or
// session they went (on Windows: the job of every child still running), and refuses every later spawn (it
// fails with "operation canceled"). Meant for the end of a run, interrupted or not: safe to call from the
// thread that handles the interruption while checks still hold their children. Gives up after `end_bound`;
// returns how many processes were still running then (0 when all were ended).
std::size_t kill_all_children() noexcept;

}  // namespace platform
