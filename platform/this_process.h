// The process the suite runs in: its setting up, its command line, its standard streams, its share of the
// machine and its end.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// Whether standard output is a terminal that can show colour; on Windows this also switches the console to
// virtual-terminal sequences, and answers false where that is refused.
bool stdout_supports_colour();

// Sets up the process once, before any thread starts: a write to a closed pipe or past the file-size limit fails
// with an error instead of ending the process (SIGPIPE and SIGXFSZ ignored), and a crashing child never opens an
// error dialog (Windows).
void prepare_process();

// The process's command-line words as UTF-8, the program path first (from the wide command line on Windows).
std::vector<std::string> command_line(int argc, char** argv);

// Writes all of `text` to standard output / standard error, unbuffered, retrying short writes; an error (a
// closed pipe, a full disk) is reported through `ec`.
void write_stdout(std::string_view text, std::error_code& ec);
void write_stderr(std::string_view text, std::error_code& ec);

// Number of hardware threads available to the process, or 0 when unknown.
unsigned available_parallelism();

// The absolute path (UTF-8) of the program this process runs, as the system loaded it: another process can
// start it again by that path.
std::string executable_path(std::error_code& ec);

// Ends the process at once with `status`, without running destructors of globals: threads left to finish
// on their own (reapers, abandoned readers) may still hold them.
[[noreturn]] void exit_now(int status);

}  // namespace platform
