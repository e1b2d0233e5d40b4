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

std::filesystem::path path_from_utf8(std::string_view text) {
    std::u16string wide = windows_text::utf8_to_utf16_lossy(text);
    // No Windows name holds a '/': it is a separator, and one that an extended-length path would take literally.
    for (char16_t& c : wide)
        if (c == u'/') c = u'\\';
    return std::filesystem::path(win::to_wstring(wide));
}

std::string path_to_utf8(const std::filesystem::path& path) { return win::narrow_lossy(path.native()); }

void make_directories(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    // A name that ends in a dot or a space is one the system drops that ending from (trail. becomes trail)
    // on every ordinary path, so the directory made would not be the one named, and one made under an
    // extended-length path could not be opened by most programs: refused before anything is made.
    std::wstring_view text = path.native();
    if (text.starts_with(L"\\\\?\\")) text.remove_prefix(4);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find_first_of(L"\\/", start);
        if (end == std::wstring_view::npos) end = text.size();
        std::wstring_view name = text.substr(start, end - start);
        if (name != L"." && name != L".." && !name.empty() && (name.back() == L'.' || name.back() == L' ')) {
            ec = error_of(ERROR_INVALID_NAME);
            return;
        }
        start = end + 1;
    }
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

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    if (!::MoveFileExW(extended_path(from).c_str(), extended_path(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        ec = last_error();
}

void set_permissions(const std::filesystem::path& path, unsigned permissions, std::error_code& ec) {
    ec.clear();
    const std::wstring target = extended_path(path);
    DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ec = last_error();
        return;
    }
    DWORD wanted = permissions & 0200 ? attributes & ~FILE_ATTRIBUTE_READONLY : attributes | FILE_ATTRIBUTE_READONLY;
    if (wanted != attributes && !::SetFileAttributesW(target.c_str(), wanted)) ec = last_error();
}

std::optional<PathKind> path_kind(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    DWORD attributes = ::GetFileAttributesW(extended_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        if (!not_there(error)) ec = error_of(error);
        return std::nullopt;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::other;
    return PathKind::file;
}

std::vector<std::string> list_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    std::wstring pattern = extended_path(path);
    while (pattern.size() > root_length(pattern) && pattern.back() == L'\\') pattern.pop_back();
    pattern += L"\\*";
    HANDLE raw = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
    if (raw == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return names;
    }
    struct FindCloser {
        HANDLE handle;
        ~FindCloser() { ::FindClose(handle); }
    } closer{raw};
    do {
        if (std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0) continue;
        names.push_back(win::narrow_lossy(found.cFileName));
    } while (::FindNextFileW(raw, &found));
    if (DWORD error = ::GetLastError(); error != ERROR_NO_MORE_FILES) ec = error_of(error);
    return names;
}

std::string read_file_start(const std::filesystem::path& path, std::size_t limit, std::error_code& ec) {
    ec.clear();
    UniqueHandle file(::CreateFileW(extended_path(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        ec = last_error();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info)) {
        ec = last_error();
        return {};
    }
    if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ec = error_of(ERROR_INVALID_FUNCTION);
        return {};
    }
    std::string text(limit, '\0');
    std::size_t done = 0;
    while (done < limit) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(limit - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(file.get(), text.data() + done, chunk, &got, nullptr)) {
            ec = last_error();
            return {};
        }
        if (got == 0) break;
        done += got;
    }
    text.resize(done);
    return text;
}

}  // namespace platform
