// Creating private directories in the system's temporary directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace platform {

// The system's temporary directory, made absolute: on POSIX TMPDIR, then TMP, TEMP, TEMPDIR, then /tmp (an
// empty value counting as unset); on Windows TMP, then TEMP, USERPROFILE, then the Windows directory, as
// GetTempPathW reads them but without its 260-character limit. On an error (the directory does not exist, is
// no directory) the path looked at is still returned, so that a message can name it.
std::filesystem::path system_temp_directory(std::error_code& ec);

// The name of the environment variable the temporary directory is taken from ("TMPDIR", "TMP", ...), or ""
// when none is set and the system's default is used.
std::string temp_directory_variable();

// Creates `path` as a new directory that only the current user can enter (mode 0700 on POSIX). Fails, with
// no side effect, when anything already exists there; `name_taken` tells that case from other errors.
void create_private_directory(const std::filesystem::path& path, std::error_code& ec);
bool name_taken(const std::error_code& ec);

// Eight bytes from the system's secure random source.
std::uint64_t secure_random_u64(std::error_code& ec);

}  // namespace platform
