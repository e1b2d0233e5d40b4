// The pieces of the fake tool besides its mivo commands, and the few things it does that differ by platform.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tool {

// Writes all of `bytes` to `stream` at once, unbuffered as a tool's own write would be.
void write_stream(std::FILE* stream, std::string_view bytes);
// Standard input, read to its end once; later calls return the same bytes.
const std::string& standard_input();
// Standard input is closed unread: what it held is never read.
void close_standard_input();

// `fake_mivo child STEP...`: a scripted child for the tests of the poll child; see scripted_child.cpp.
int run_script(const std::string& self, const std::vector<std::string>& steps);
// `fake_mivo probe ...`: the runner's own tests; see probes.cpp.
int run_probe(const std::vector<std::string>& args);

// ---- per platform (fake_os_posix.cpp, fake_os_windows.cpp) ----

// Standard streams pass bytes exactly: no line-end translation.
void binary_streams();
// Ends this process as SIGKILL would (on Windows: terminated with exit code 1, as a forcible end there is).
[[noreturn]] void end_killed();
// Ends this process by `signal`.
[[noreturn]] void end_by_signal(int signal);
// Starts `self` as a child that sleeps `seconds` holding our standard output and error, and lives on after we
// exit: in a process group of its own on POSIX; on Windows in our job, as a tool's own child is (a job of its
// own would be closed, ending it, when we exit).
void leave_sleeper(const std::string& self, unsigned seconds);
// Leaves a grandchild holding both our output streams for `seconds` after we exit: in our process group, or
// with `escape` outside our group and session.
void leave_grandchild(const std::string& self, unsigned seconds, bool escape);
// Leaves a daemon outside every group of ours, holding none of our streams, that makes a numbered directory
// under `dir` every 10 ms for a minute.
void leave_daemon(const std::filesystem::path& dir);
// Leaves a daemon like leave_daemon's that, for a minute or until `dir` is gone, keeps swapping the files
// `dir`/swapped-0 to swapped-15 between a mode-600 file, a FIFO, a link to `outside` and a link to /dev/zero.
void leave_swapper(const std::filesystem::path& dir, const std::filesystem::path& outside);
// Leaves a daemon outside every group of ours, holding none of our streams, that every 0.5 ms forks and lets its
// parent exit, each new process first writing the number of forks so far to `count_file` (making its
// directories again if they are gone), for a minute.
void leave_fork_hopper(const std::filesystem::path& count_file);
// Every entry of the environment, as "NAME=VALUE".
std::vector<std::string> environment_entries();
// The descriptors open besides the three standard streams.
std::vector<int> extra_descriptors();

}  // namespace fake_tool
