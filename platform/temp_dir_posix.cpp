#include "platform/temp_dir.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/stat.h>

namespace platform {

std::filesystem::path system_temp_directory(std::error_code& ec) {
    ec.clear();
    // temp_directory_path honours TMPDIR (then TMP, TEMP, TEMPDIR) and falls back to /tmp.
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    if (dir.is_relative()) dir = std::filesystem::absolute(dir, ec);
    return dir;
}

void create_private_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (::mkdir(path.c_str(), 0700) != 0) ec = {errno, std::system_category()};
}

bool name_taken(const std::error_code& ec) {
    return ec == std::errc::file_exists || ec == std::errc::address_in_use;
}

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
