#include "platform/temp_dir.h"

#include "platform/common_windows.h"

#include <bcrypt.h>

#include <memory>
#include <mutex>
#include <optional>

namespace platform {

using win::last_error;

namespace {

// The variables GetTempPathW reads, in its order; an empty one counts as unset.
constexpr const wchar_t* temp_variables[] = {L"TMP", L"TEMP", L"USERPROFILE"};

// The value of `name`, whatever its length (GetTempPathW stops at 260 characters, and fails past them with
// "File name is too long"); nullopt when it is unset or empty.
std::optional<std::wstring> variable_value(const wchar_t* name) {
    DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    for (int attempt = 0; size > 1 && attempt < 4; ++attempt) {
        std::wstring value(size, L'\0');
        DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
        if (length == 0) return std::nullopt;
        if (length < size) {
            value.resize(length);
            return value;
        }
        size = length + 1;  // changed in between
    }
    return std::nullopt;
}

}  // namespace

std::string temp_directory_variable() {
    for (const wchar_t* name : temp_variables)
        if (variable_value(name)) return win::narrow_lossy(name);
    return {};
}

std::filesystem::path system_temp_directory(std::error_code& ec) {
    ec.clear();
    // TMP, then TEMP, then USERPROFILE, then the Windows directory, as GetTempPathW reads them, but without its
    // limit of 260 characters: the homes inside go through extended-length paths, which take any length.
    std::optional<std::wstring> value;
    for (const wchar_t* name : temp_variables)
        if ((value = variable_value(name))) break;
    std::wstring dir;
    if (value) {
        dir = std::move(*value);
    } else {
        UINT size = ::GetWindowsDirectoryW(nullptr, 0);
        dir.assign(size, L'\0');
        UINT length = size == 0 ? 0 : ::GetWindowsDirectoryW(dir.data(), size);
        if (length == 0 || length >= size) {
            ec = last_error();
            return {};
        }
        dir.resize(length);
    }
    // Made absolute by the system's own rules, and only where it is relative: the library's
    // std::filesystem::absolute does not know UNC or \\?\ roots (it turns \\?\D:\tmp into D:\?\D:\tmp).
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    bool absolute = (dir.size() >= 2 && separator(dir[0]) && separator(dir[1])) ||
                    (dir.size() >= 3 && dir[1] == L':' && separator(dir[2]));
    if (!absolute) dir = win::full_path(dir);
    // The trailing separator goes, unless it ends a drive's root.
    while (dir.size() > 1 && separator(dir.back()) && dir[dir.size() - 2] != L':') dir.pop_back();
    std::filesystem::path path(dir);
    DWORD attributes = ::GetFileAttributesW(win::extended_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) ec = last_error();
    else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ec = win::error_of(ERROR_DIRECTORY);
    return path;
}

namespace {

// The current user's SID, read once from the process token.
struct UserSid {
    std::unique_ptr<char[]> storage;
    PSID sid = nullptr;
    DWORD error = ERROR_SUCCESS;
};

const UserSid& user_sid() {
    static const UserSid user = [] {
        UserSid result;
        HANDLE raw = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            result.error = ::GetLastError();
            return result;
        }
        win::UniqueHandle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        result.storage = std::make_unique<char[]>(size);
        if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, result.storage.get(), size, &size)) {
            result.error = ::GetLastError();
            return result;
        }
        result.sid = reinterpret_cast<TOKEN_USER*>(result.storage.get())->User.Sid;
        return result;
    }();
    return user;
}

// ERROR_ACCESS_DENIED is what CreateDirectoryW reports for a name whose earlier directory is still being
// deleted; that name is taken. A directory we may not create in at all is a real error, told apart by
// whether anything answers to the name.
bool name_answers(const std::wstring& path) {
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
    DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_DELETE_PENDING;
}

}  // namespace

void create_private_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    const UserSid& user = user_sid();
    if (user.sid == nullptr) {
        ec = win::error_of(user.error);
        return;
    }
    // One protected entry: full control for the current user, passed on to everything created inside.
    DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(user.sid);
    auto acl_storage = std::make_unique<char[]>(acl_size);
    auto* acl = reinterpret_cast<ACL*>(acl_storage.get());
    SECURITY_DESCRIPTOR descriptor;
    if (!::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                 user.sid) ||
        !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        ec = last_error();
        return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const std::wstring long_path = win::extended_path(path);
    if (::CreateDirectoryW(long_path.c_str(), &attributes)) return;
    DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED && name_answers(long_path)) error = ERROR_ALREADY_EXISTS;
    ec = win::error_of(error);
}

bool name_taken(const std::error_code& ec) {
    return ec.category() == win::system_category() &&
           (ec.value() == ERROR_ALREADY_EXISTS || ec.value() == ERROR_FILE_EXISTS);
}

std::uint64_t secure_random_u64(std::error_code& ec) {
    ec.clear();
    std::uint64_t value = 0;
    NTSTATUS status =
        ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
        ec = win::error_of(ERROR_GEN_FAILURE);  // the NTSTATUS has no Win32 twin worth more than this
        return 0;
    }
    return value;
}

}  // namespace platform
