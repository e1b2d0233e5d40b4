// What the Windows implementation files share: an owned HANDLE, the last error as an error_code, and the
// conversions between the suite's UTF-8 and the system's UTF-16. Included by *_windows.cpp files only.
#pragma once

#include "platform/pipe.h"
#include "platform/windows_text.h"

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::win {

// Win32 error codes whose message() is the system's own text in UTF-8. The C++ library's system_category
// asks for the ANSI text, which on a localised Windows ("Accès refusé") is not UTF-8 and reaches the report
// as U+FFFD. Its error conditions are those of system_category, and ERROR_CANCELLED compares equal to
// std::errc::operation_canceled, as on POSIX.
const std::error_category& system_category() noexcept;

// The Win32 error of the failed call that just returned; message() then gives the system's own text.
inline std::error_code last_error() { return {static_cast<int>(::GetLastError()), system_category()}; }
inline std::error_code error_of(DWORD code) { return {static_cast<int>(code), system_category()}; }

// `path` made absolute against the current directory and normalised, as the system reads a path (no
// extended-length prefix added); `path` itself when the system cannot.
std::wstring full_path(const std::wstring& path);

// `path` in the extended-length form (\\?\C:\... or \\?\UNC\server\share\...) that file calls take past the
// old limit of 260 characters: made absolute and normalised first, as the system would do for a short path,
// since the extended form is taken literally. A path already in that form keeps it (only '/' becomes '\');
// a device path (\\.\) is left as it is.
std::wstring extended_path(const std::filesystem::path& path);

// Closes its handle on every way out. Both NULL and INVALID_HANDLE_VALUE mean "none": the API uses either.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    bool valid() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const noexcept { return valid(); }
    HANDLE get() const noexcept { return handle_; }
    HANDLE release() noexcept {
        HANDLE h = handle_;
        handle_ = nullptr;
        return h;
    }
    void reset(HANDLE handle = nullptr) noexcept {
        if (valid()) ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

inline HANDLE as_handle(NativeHandle native) { return reinterpret_cast<HANDLE>(native); }
inline NativeHandle as_native(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE || handle == nullptr ? invalid_handle
                                                               : reinterpret_cast<NativeHandle>(handle);
}

// wchar_t is UTF-16 here; the portable converters work on char16_t.
inline std::wstring to_wstring(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }
inline std::u16string to_u16(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// UTF-8 to UTF-16; text that is not UTF-8 fails with ERROR_NO_UNICODE_TRANSLATION.
inline std::optional<std::wstring> widen(std::string_view text, std::error_code& ec) {
    auto wide = windows_text::utf8_to_utf16(text);
    if (!wide) {
        ec = error_of(ERROR_NO_UNICODE_TRANSLATION);
        return std::nullopt;
    }
    return to_wstring(*wide);
}

inline std::optional<std::string> narrow(std::wstring_view text) { return windows_text::utf16_to_utf8(to_u16(text)); }
inline std::string narrow_lossy(std::wstring_view text) { return windows_text::utf16_to_utf8_lossy(to_u16(text)); }

// The order Windows gives variable names: ordinal after the system's own upper-casing.
inline int compare_env_names(std::u16string_view a, std::u16string_view b) {
    int result = ::CompareStringOrdinal(reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                                        reinterpret_cast<const wchar_t*>(b.data()), static_cast<int>(b.size()), TRUE);
    if (result == 0) return windows_text::compare_names_upper_ordinal(a, b);  // not expected; stay total
    return result - CSTR_EQUAL;
}

// This process's environment as the system holds it, "NAME=value" each in UTF-16, so that entries passed on to a
// child stay unchanged even where they are not valid Unicode.
std::vector<std::u16string> inherited_environment();

// The full path of this process's program, as the system loaded it (past 260 characters too); empty, with the
// reason in `ec`, when it cannot be had.
std::wstring module_path(std::error_code& ec);

// The attribute list of a new child: the only handles it inherits and the job it starts in. Released on every
// way out.
class AttributeList {
public:
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList();
    // Either may be absent; false when there is nothing to pass or the list cannot be made.
    bool set(std::vector<HANDLE>& handles, HANDLE* job);
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get()); }

private:
    std::unique_ptr<char[]> storage_;
    bool initialised_ = false;
};

// A pipe whose read end is the server end of a named pipe, opened for overlapped I/O when `overlapped_read`
// (the parent's ends of a child's output), or for plain synchronous I/O (the child's end of its input: a
// program reading its standard input does not expect an overlapped handle). The write end is always
// synchronous. Both ends are not inheritable.
Pipe make_pipe_with(bool overlapped_read, std::error_code& ec);

}  // namespace platform::win
