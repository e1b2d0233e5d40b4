#include "platform/temp_dir.h"

#include "platform/common_windows.h"

#include <bcrypt.h>

#include <memory>
#include <mutex>

namespace platform {

using win::last_error;

std::string temp_directory_variable() {
    // The order GetTempPathW reads them in.
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
        if (::GetEnvironmentVariableW(name, nullptr, 0) > 1) return win::narrow_lossy(name);
    }
    return {};
}

std::filesystem::path system_temp_directory(std::error_code& ec) {
    ec.clear();
    std::wstring buffer(MAX_PATH + 1, L'\0');
    for (;;) {
        // TMP, then TEMP, then USERPROFILE, then the Windows directory; the value ends with a backslash.
        DWORD length = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (length == 0) {
            ec = last_error();
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // Made absolute by the system's own rules, and only where it is relative: the library's
    // std::filesystem::absolute does not know UNC or \\?\ roots (it turns \\?\D:\tmp into D:\?\D:\tmp).
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    bool absolute = (buffer.size() >= 2 && separator(buffer[0]) && separator(buffer[1])) ||
                    (buffer.size() >= 3 && buffer[1] == L':' && separator(buffer[2]));
    if (!absolute) buffer = win::full_path(buffer);
    // The trailing separator goes, unless it ends a drive's root.
    while (buffer.size() > 1 && separator(buffer.back()) && buffer[buffer.size() - 2] != L':') buffer.pop_back();
    return std::filesystem::path(buffer);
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
