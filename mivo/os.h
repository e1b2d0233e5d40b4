// Everything the tool needs of the operating system, behind one small interface. The command logic includes
// only this header (and wake.h); os_posix.cpp and os_windows.cpp are the two implementations, chosen by CMake.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo::os {

using Pid = std::int64_t;

// Standard streams carry message bodies byte for byte: binary mode where the C runtime translates line ends,
// and a write to a closed pipe reported as an error instead of ending the process.
void prepare_stdio();

// The command line as UTF-8 strings, program name excluded.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable as UTF-8; nullopt when unset.
std::optional<std::string> get_env(const char* name);

// The user's home directory as the platform names it (HOME; USERPROFILE on Windows); nullopt when unknown.
std::optional<std::string> user_home();

Pid current_pid();
// The process that ran us (the agent that owns a perch it sets up); 0 when it cannot be told.
Pid parent_pid();

enum class Liveness { alive, gone, unknown };
Liveness process_liveness(Pid pid);

// Creates `path`, which must not exist yet, and writes all of `data` with no buffering of ours: once this
// returns, the bytes belong to the OS and outlive a crash of this process. (Not forced to the disk: a sync per
// message costs milliseconds on a busy CI disk, and a power loss is not what a spool between agents guards.)
void write_new_file(const std::filesystem::path& path, std::string_view data, std::error_code& ec);

// Atomically gives `from` the name `to`, replacing whatever `to` names.
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Whether `ec` says the file (or one of its directories) is not there.
bool is_not_found(const std::error_code& ec);

// A path from / to UTF-8 text, whatever the platform's native encoding.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace mivo::os
