#include "platform/files.h"

#include "platform/common_windows.h"

#include <cerrno>
#include <cwchar>

namespace platform {

using win::error_of;
using win::extended_path;
using win::last_error;
using win::UniqueHandle;

namespace {

bool not_there(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Where the root of an extended path ends: after \\?\C:\ or after \\?\UNC\server\share\ (or the whole text
// when it is no more than a root). No directory is made, and none is removed, at or above it.
std::size_t root_length(const std::wstring& path) {
    static constexpr std::wstring_view unc = L"\\\\?\\UNC\\";
    if (path.starts_with(unc)) {
        std::size_t server_end = path.find(L'\\', unc.size());
        if (server_end == std::wstring::npos) return path.size();
        std::size_t share_end = path.find(L'\\', server_end + 1);
        return share_end == std::wstring::npos ? path.size() : share_end + 1;
    }
    std::size_t after_prefix = path.starts_with(L"\\\\?\\") ? 4 : 0;
    std::size_t first = path.find(L'\\', after_prefix);
    return first == std::wstring::npos ? path.size() : first + 1;
}

bool is_directory(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `path`, and its parents when they are missing; an existing directory counts as made (another
// thread may make it at the same moment).
DWORD make_directories_at(const std::wstring& path, bool parents_made = false) {
    if (::CreateDirectoryW(path.c_str(), nullptr)) return ERROR_SUCCESS;
    DWORD error = ::GetLastError();
    // Access denied is also what a drive's root answers: what is there decides.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED)
        return is_directory(path) ? ERROR_SUCCESS : error;
    if (error != ERROR_PATH_NOT_FOUND || parents_made) return error;
    std::size_t parent_end = path.find_last_of(L'\\');
    if (parent_end == std::wstring::npos || parent_end < root_length(path)) return error;
    if (DWORD parent_error = make_directories_at(path.substr(0, parent_end))) return parent_error;
    return make_directories_at(path, true);
}

// Removes one entry with what it holds; returns the first error, having gone on past it.
DWORD remove_entry(const std::wstring& path, DWORD attributes);

DWORD remove_children(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = dir + L"\\*";
    HANDLE raw = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
    if (raw == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        return not_there(error) ? ERROR_SUCCESS : error;
    }
    struct FindCloser {
        HANDLE handle;
        ~FindCloser() { ::FindClose(handle); }
    } closer{raw};
    DWORD first = ERROR_SUCCESS;
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        DWORD error = remove_entry(dir + L"\\" + found.cFileName, found.dwFileAttributes);
        if (first == ERROR_SUCCESS) first = error;
    } while (::FindNextFileW(raw, &found));
    DWORD error = ::GetLastError();
    if (first == ERROR_SUCCESS && error != ERROR_NO_MORE_FILES) first = error;
    return first;
}

DWORD remove_entry(const std::wstring& path, DWORD attributes) {
    const bool directory = attributes & FILE_ATTRIBUTE_DIRECTORY;
    // A junction or a directory link is removed as the link it is: what it leads to is not ours.
    const bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    DWORD first = directory && !link ? remove_children(path) : ERROR_SUCCESS;
    // A read-only file refuses deletion; the tool may well leave one.
    if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (directory ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) return first;
    DWORD error = ::GetLastError();
    if (not_there(error)) return first;
    return first != ERROR_SUCCESS ? first : error;
}

DWORD remove_tree_once(const std::wstring& path) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        return not_there(error) ? ERROR_SUCCESS : error;
    }
    return remove_entry(path, attributes);
}

// Errors that go away by themselves: a file that another process (a tool just ended, an indexer, a virus
// scanner) still has open, or one whose deletion is still pending and so keeps its directory non-empty.
bool passing(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_DIR_NOT_EMPTY ||
           error == ERROR_DELETE_PENDING || error == ERROR_LOCK_VIOLATION;
}

}  // namespace

void make_directories(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::wstring target = extended_path(path);
    while (target.size() > root_length(target) && target.back() == L'\\') target.pop_back();
    if (DWORD error = make_directories_at(target)) ec = error_of(error);
}

void write_file(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec) {
    ec.clear();
    UniqueHandle file(::CreateFileW(extended_path(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ec = last_error();
        return;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
            ec = last_error();
            return;
        }
        done += written;
    }
}

std::error_code why_not_runnable(const std::string& path) {
    std::error_code ec;
    auto wide = win::widen(path, ec);
    if (!wide) return ec;
    const std::wstring target = extended_path(std::filesystem::path(*wide));
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return error_of(::GetLastError());
    // What CreateProcessW says of a directory.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return error_of(ERROR_ACCESS_DENIED);
    return {};
}

bool path_exists(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    const std::wstring target = extended_path(path);
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        if (!not_there(error)) ec = error_of(error);
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    // A link: it exists when what it leads to does.
    UniqueHandle handle(::CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (handle) return true;
    DWORD error = ::GetLastError();
    if (!not_there(error)) ec = error_of(error);
    return false;
}

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    const std::wstring target = extended_path(path);
    DWORD error = remove_tree_once(target);
    // A short while for what passes by itself, about a third of a second in all; then the error stands.
    for (DWORD pause = 10; passing(error) && pause <= 160; pause *= 2) {
        ::Sleep(pause);
        error = remove_tree_once(target);
    }
    if (error) ec = error_of(error);
}

std::FILE* open_for_writing(const std::string& path, std::error_code& ec) {
    ec.clear();
    auto wide = win::widen(path, ec);
    if (!wide) return nullptr;
    // By its UTF-16 name: the narrow fopen reads the bytes in the ANSI code page. Not inherited ("N"), so no
    // tool started while the log is open holds it.
    std::FILE* file = ::_wfopen(extended_path(std::filesystem::path(*wide)).c_str(), L"wbN");
    if (file == nullptr) ec = {errno, std::generic_category()};
    return file;
}

}  // namespace platform
