#include "platform/temp_dir.h"

#include "platform/env.h"

#include <cerrno>
#include <optional>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>

namespace platform {

namespace {

// TMPDIR, then TMP, TEMP, TEMPDIR, then /tmp. A variable that is set but empty counts as unset, as the shell's
// own tools take it.
constexpr const char* temp_variables[] = {"TMPDIR", "TMP", "TEMP", "TEMPDIR"};

}  // namespace

std::string temp_directory_variable() {
    for (const char* name : temp_variables) {
        std::optional<std::string> value = get_env(name);
        if (value && !value->empty()) return name;
    }
    return {};
}

std::filesystem::path system_temp_directory(std::error_code& ec) {
    ec.clear();
    std::string variable = temp_directory_variable();
    std::filesystem::path dir = variable.empty() ? "/tmp" : get_env(variable).value_or("");
    if (dir.is_relative()) {
        std::error_code absolute_error;
        std::filesystem::path absolute = std::filesystem::absolute(dir, absolute_error);
        if (absolute_error) {
            ec = absolute_error;
            return dir;
        }
        dir = std::move(absolute);
    }
    if (!std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    return dir;
}

void create_private_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (::mkdir(path.c_str(), 0700) != 0) ec = {errno, std::system_category()};
}

bool name_taken(const std::error_code& ec) { return ec == std::errc::file_exists || ec == std::errc::address_in_use; }

std::uint64_t secure_random_u64(std::error_code& ec) {
    ec.clear();
    std::uint64_t value = 0;
    auto* bytes = reinterpret_cast<char*>(&value);
    std::size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ec = {errno, std::system_category()};
            return 0;
        }
        got += static_cast<std::size_t>(n);
    }
    return value;
}

}  // namespace platform
