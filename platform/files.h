// The suite's own file operations: the homes it lays out, the files it writes into them and the log file.
// On Windows they take paths of any length (past the old limit of 260 characters) and names in any script.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// A path given as UTF-8 (a variable's value, a name from a listing), '/' or the platform's separator between
// its parts. On Windows std::filesystem::path reads a narrow string in the ANSI code page, which garbles
// every name outside it; this reads it as the UTF-8 it is (each invalid sequence as U+FFFD there).
std::filesystem::path path_from_utf8(std::string_view text);

// `path` as UTF-8, for messages and for the files that name it.
std::string path_to_utf8(const std::filesystem::path& path);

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

// Renames `from` to `to`, replacing a file (not a directory) that is there.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Sets the permission bits (the 0777 part) of `path`; on Windows only the owner's write bit counts, as the
// read-only attribute.
void set_permissions(const std::filesystem::path& path, unsigned permissions, std::error_code& ec);

// What `path` itself is (a link is not followed): nullopt when nothing is there; an error other than "not
// there" goes to `ec`.
enum class PathKind { directory, file, other };
std::optional<PathKind> path_kind(const std::filesystem::path& path, std::error_code& ec);

// The names (UTF-8) in the directory `path`, without "." and "..".
std::vector<std::string> list_directory(const std::filesystem::path& path, std::error_code& ec);

// Up to `limit` bytes from the start of the regular file `path`, never through a link and never blocking on
// something that is not a file (which fails with an error).
std::string read_file_start(const std::filesystem::path& path, std::size_t limit, std::error_code& ec);

// Opens `path` (UTF-8, as the command line gives it) for writing in binary mode, creating or truncating it;
// nullptr on failure. The caller closes it with std::fclose.
std::FILE* open_for_writing(const std::string& path, std::error_code& ec);

}  // namespace platform
