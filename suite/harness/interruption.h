// What an interrupted run (Ctrl-C, SIGTERM; Ctrl-C / Ctrl-Break on Windows) does before it ends: the tool
// processes still running are ended with whatever they started, the homes of the running checks are
// removed, one line says what was interrupted, and the process ends with status 101.
#pragma once

namespace suite {

// Installs the handling for the whole process; call once, before any check starts.
void handle_interruptions();

}  // namespace suite
