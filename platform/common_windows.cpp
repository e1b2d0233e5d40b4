#include "platform/common_windows.h"

#include <memory>

namespace platform::win {

namespace {

class SystemCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }

    std::string message(int code) const override {
        wchar_t* buffer = nullptr;
        // Inserts are ignored: a message with %1 in it would otherwise fail to format at all.
        DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
            static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        if (length == 0 || buffer == nullptr) return "Unknown error code " + std::to_string(static_cast<DWORD>(code));
        std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(buffer, &::LocalFree);
        std::wstring_view text(buffer, length);
        // System texts end with ".\r\n"; the report puts its own punctuation around them.
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
            text.remove_suffix(1);
        if (!text.empty() && text.back() == L'.') text.remove_suffix(1);
        return narrow_lossy(text);
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        if (code == ERROR_CANCELLED || code == ERROR_OPERATION_ABORTED)
            return std::make_error_condition(std::errc::operation_canceled);
        return std::system_category().default_error_condition(code);
    }
};

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

const std::error_category& system_category() noexcept {
    static const SystemCategory category;
    return category;
}

std::wstring full_path(const std::wstring& path) {
    DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    for (int attempt = 0; size != 0 && attempt < 4; ++attempt) {
        std::wstring full(size, L'\0');
        DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
        if (length == 0) break;
        if (length < size) {
            full.resize(length);
            return full;
        }
        size = length + 1;  // the current directory changed in between; try again with room for it
    }
    return path;  // the call that takes it fails with the system's reason
}

std::wstring extended_path(const std::filesystem::path& path) {
    std::wstring text = path.native();
    if (text.size() >= 4 && is_separator(text[0]) && is_separator(text[1]) && is_separator(text[3])) {
        if (text[2] == L'.') return text;  // a device
        if (text[2] == L'?' && text[0] == L'\\' && text[1] == L'\\') {
            // Taken literally from here on: a '/' would be part of a name, which no name may hold.
            for (std::size_t i = 4; i < text.size(); ++i)
                if (text[i] == L'/') text[i] = L'\\';
            return text;
        }
    }
    std::wstring full = full_path(text);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;  // written with '/' before
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
    return full;
}

std::vector<std::u16string> inherited_environment() {
    std::vector<std::u16string> entries;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return entries;
    for (const wchar_t* entry = block; *entry != L'\0';) {
        std::wstring_view text(entry);
        entries.push_back(to_u16(text));
        entry += text.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
    return entries;
}

std::wstring module_path(std::error_code& ec) {
    ec.clear();
    // The buffer grows until the whole path fits: a program in a folder past 260 characters has a longer one.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            ec = last_error();
            return {};
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        if (path.size() >= 32768) {
            ec = error_of(ERROR_INSUFFICIENT_BUFFER);
            return {};
        }
        path.resize(path.size() * 2);
    }
}

bool AttributeList::set(std::vector<HANDLE>& handles, HANDLE* job) {
    const DWORD count = (handles.empty() ? 0 : 1) + (job != nullptr ? 1 : 0);
    if (count == 0) return false;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    if (!::InitializeProcThreadAttributeList(get(), count, 0, &size)) {
        storage_.reset();
        return false;
    }
    initialised_ = true;
    if (!handles.empty() && !::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                         handles.size() * sizeof(HANDLE), nullptr, nullptr))
        return false;
    if (job != nullptr &&
        !::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job, sizeof(HANDLE), nullptr, nullptr))
        return false;
    return true;
}

AttributeList::~AttributeList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
}

}  // namespace platform::win
