// The suite's own file operations: the homes it lays out, the files it writes into them and the log file.
// On Windows they take paths of any length (past the old limit of 260 characters) and names in any script.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Creates `path` and its missing parents; a directory that already exists is fine.
void make_directories(const std::filesystem::path& path, std::error_code& ec);

// Writes exactly `bytes` to `path`, creating the file or truncating it.
void write_file(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec);

// Whether `path` exists (through links: a link that leads nowhere does not). An error other than "not there"
// (a parent that may not be searched, say) is reported through `ec`.
bool path_exists(const std::filesystem::path& path, std::error_code& ec);

// Why `path` cannot be started as a program: it is not there, is not a file, or may not be executed (the OS's
// own error); an empty code when nothing is known to stand in the way.
// `path` is UTF-8, as a spawn request names its program.
std::error_code why_not_runnable(const std::string& path);

// Removes `path` with everything in it; links are removed, never followed. Goes on past what it cannot remove,
// so that as little as possible stays behind, and reports the first error. A path that does not exist is
// removed already.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

// Opens `path` (UTF-8, as the command line gives it) for writing in binary mode, creating or truncating it;
// nullptr on failure. The caller closes it with std::fclose.
std::FILE* open_for_writing(const std::string& path, std::error_code& ec);

}  // namespace platform
