#include "platform/env.h"

#include "platform/common_windows.h"

namespace platform {

std::optional<std::string> get_env(const std::string& name) {
    std::error_code ec;
    auto wide_name = win::widen(name, ec);
    if (!wide_name) return std::nullopt;
    std::wstring value(128, L'\0');
    for (;;) {
        // An empty value also gives 0; only the error tells it from an absent name.
        ::SetLastError(ERROR_SUCCESS);
        DWORD needed = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (needed == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (needed < value.size()) {
            value.resize(needed);
            return win::narrow(value);
        }
        value.resize(needed);  // includes the terminator
    }
}

std::vector<std::string> environment_entries() {
    std::vector<std::string> entries;
    for (const std::u16string& entry : win::inherited_environment()) {
        // An entry that is not valid Unicode has no UTF-8 form; children still inherit it (process_windows.cpp
        // passes the system's own block on).
        if (auto utf8 = windows_text::utf16_to_utf8(entry)) entries.push_back(std::move(*utf8));
    }
    return entries;
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    return win::narrow_lossy(std::wstring_view(name, size));
}

}  // namespace platform
