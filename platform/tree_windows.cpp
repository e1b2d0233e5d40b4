#include "platform/tree.h"

#include "platform/common_windows.h"

#include <vector>

namespace platform {

using win::error_of;
using win::last_error;
using win::UniqueHandle;

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the entry at `path` itself: a reparse point there (a link, a junction) is opened as what it is, never
// followed. A directory's handle lists it.
UniqueHandle open_no_follow(const std::wstring& path, bool directory) {
    DWORD access = directory ? FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE : GENERIC_READ;
    return UniqueHandle(::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

unsigned permissions_of(DWORD attributes) { return attributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666; }

EntryKind kind_of(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::symbolic_link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::device;
    return EntryKind::file;
}

class WindowsFile final : public TreeFile {
public:
    explicit WindowsFile(HANDLE handle) noexcept : handle_(handle) {}

    std::size_t read_some(char* buffer, std::size_t size, std::error_code& ec) override {
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer, static_cast<DWORD>(size), &got, nullptr)) {
            ec = last_error();
            return 0;
        }
        return got;
    }

private:
    HANDLE handle_;
};

bool walk_directory(const UniqueHandle& handle, const std::wstring& path, const TreeEntry& self,
                    const TreeVisitor& visit);

// Visits one listed entry of the directory at `parent`. It is opened by its path, and counts only if what was
// opened is what was listed (the same file id): a directory on the path swapped for a junction since it was
// listed cannot lead outside.
Visit visit_listed(const std::wstring& parent, const FILE_ID_BOTH_DIR_INFO& listed, const std::wstring& name,
                   TreeEntry& entry, const TreeVisitor& visit) {
    entry.kind = kind_of(listed.FileAttributes);
    entry.permissions = permissions_of(listed.FileAttributes);
    if (entry.kind != EntryKind::directory && entry.kind != EntryKind::file) return visit(entry, nullptr);
    const std::wstring path = parent + L"\\" + name;
    UniqueHandle opened = open_no_follow(path, entry.kind == EntryKind::directory);
    BY_HANDLE_FILE_INFORMATION now{};
    if (!opened || !::GetFileInformationByHandle(opened.get(), &now)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return Visit::go_on;  // gone since it was listed
        entry.error = error_of(error);
        return visit(entry, nullptr);
    }
    const LONGLONG id = static_cast<LONGLONG>(now.nFileIndexHigh) << 32 | static_cast<LONGLONG>(now.nFileIndexLow);
    if (listed.FileId.QuadPart != 0 && listed.FileId.QuadPart != id) {
        entry.error = error_of(ERROR_FILE_INVALID);
        return visit(entry, nullptr);
    }
    // What the handle is counts, not what the listing said.
    entry.kind = kind_of(now.dwFileAttributes);
    entry.permissions = permissions_of(now.dwFileAttributes);
    entry.size = static_cast<std::uintmax_t>(now.nFileSizeHigh) << 32 | now.nFileSizeLow;
    if (entry.kind == EntryKind::directory) {
        Visit then = visit(entry, nullptr);
        if (then != Visit::go_on) return then;
        return walk_directory(opened, path, entry, visit) ? Visit::go_on : Visit::stop;
    }
    WindowsFile file(opened.get());
    return visit(entry, entry.kind == EntryKind::file ? &file : nullptr);
}

// Walks the directory open on `handle`, at `path`, whose entry is `self`, listing it through its handle; false
// when the walk is to stop.
bool walk_directory(const UniqueHandle& handle, const std::wstring& path, const TreeEntry& self,
                    const TreeVisitor& visit) {
    const std::string prefix = self.depth == 0 ? std::string() : self.relative + "/";
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));  // aligned as the records need
    FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handle.get(), request, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
            DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) return true;
            TreeEntry failed = self;
            failed.error = error_of(error);
            return visit(failed, nullptr) != Visit::stop;
        }
        request = FileIdBothDirectoryInfo;
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (std::size_t offset = 0;;) {
            const auto& listed = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + offset);
            std::wstring name(listed.FileName, listed.FileNameLength / sizeof(WCHAR));
            if (name != L"." && name != L"..") {
                TreeEntry entry;
                entry.relative = prefix + win::narrow_lossy(name);
                entry.depth = self.depth + 1;
                if (visit_listed(path, listed, name, entry, visit) == Visit::stop) return false;
            }
            if (listed.NextEntryOffset == 0) break;
            offset += listed.NextEntryOffset;
        }
    }
}

}  // namespace

void walk_tree(const std::filesystem::path& root, const TreeVisitor& visit, std::error_code& ec) {
    ec.clear();
    const std::wstring path = win::extended_path(root);
    UniqueHandle handle = open_no_follow(path, true);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle || !::GetFileInformationByHandle(handle.get(), &info)) {
        ec = last_error();
        return;
    }
    if (kind_of(info.dwFileAttributes) != EntryKind::directory) {
        ec = error_of(ERROR_DIRECTORY);
        return;
    }
    TreeEntry self;
    self.relative = ".";
    self.depth = 0;
    self.kind = EntryKind::directory;
    walk_directory(handle, path, self, visit);
}

}  // namespace platform
