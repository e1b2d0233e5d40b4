// A second process that outlives this one, to remove the directories it made when it is ended outright and can
// remove nothing itself: on Windows by TerminateProcess (`taskkill /F`, a crash, and SIGTERM under Wine, which
// ends a process without running any of its handlers). It is this same program, started again in a mode of its
// own, so that no other file needs to be installed beside it.
//
// On POSIX there is none, and every call below does nothing: each way the system asks a process to end there,
// short of SIGKILL, is a signal that the run takes as an interruption and cleans up after itself
// (interrupt.h), and a SIGKILL is nothing that the run tries to outlast.
#pragma once

#include <filesystem>

namespace platform {

// The first call of the program's entry: in a process that start_watcher started, it watches and then ends
// the process, never returning; in any other process it returns at once.
void serve_as_watcher_if_asked();

// Starts the watcher, at most once in a process, before the first directory is made and before any other
// child is started. The watcher holds none of this process's standard streams, so a reader of its output sees
// their end when this process ends, and none of its children's or jobs' handles, so the tools still end when
// this process does. A watcher that cannot be started is no error: the run goes on without one, unsaid.
void start_watcher() noexcept;

// Tells the watcher of a directory this process has just made, and of one it has since removed. They do
// nothing without a watcher (never started, or already gone).
void watch_directory(const std::filesystem::path& path) noexcept;
void forget_directory(const std::filesystem::path& path) noexcept;

// Says that this process ends on its own terms, having removed what it could and said what it could not: the
// watcher ends without removing anything. A process that ends without saying so leaves the watcher to remove
// every directory it was told of and not told was removed, once this process has gone, retrying for a bounded
// time while the processes it started, which the system ends with it, still hold files in them.
void stop_watching() noexcept;

}  // namespace platform
