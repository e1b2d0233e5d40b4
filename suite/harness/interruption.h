// What an interrupted run (Ctrl-C, SIGTERM; on Windows also Ctrl-Break, a closed console, `taskkill`) does
// before it ends: the tool processes still running are ended with whatever they started, the homes of the
// running checks are removed, one line says what was interrupted, and the process ends with status 101.
#pragma once

#include <cstddef>

namespace suite {

// Installs the handling for the whole process; call once, before any check starts.
void handle_interruptions();

// The last lines of every end of a run, once its processes are ended (kill_all_children says how many were
// still running) and its homes removed: what outlived it, on standard error, after the report and whatever
// followed it. They leave the exit status as it is.
void warn_of_leftovers(std::size_t still_running) noexcept;

}  // namespace suite
