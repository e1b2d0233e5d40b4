/*
 * Carries out the os.h interface with Win32 calls. Paths pass through long_path, text is converted
 * between UTF-8 and UTF-16 at the edges, and a File keeps its HANDLE as an integer that as_handle
 * turns back. Most errors are Win32 codes in the system category, but some are given as std::errc
 * values, so the is_* tests at the end accept both forms. Directories are created with the
 * owner_only descriptor, whose permissions pass down to files made inside. GetLastError has to be
 * read before any other call can replace it, which fixes the order of many steps here.
 */
#include "os.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace mivo::os {

namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }
std::error_code error_of(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

std::string narrow(const wchar_t* text, int length = -1) {
    // The first call just measures. With length -1 the count includes the terminator, so "ab"
    // measures 3 and is trimmed back to 2 below; with an explicit length there is none to trim. A
    // length of 0 makes the call fail and gives an empty string.
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length == -1 && !out.empty()) out.pop_back();  // the converted terminator
    return out;
}

// Every path handed to Win32 goes through here: made absolute and given the extended-length prefix, so the
// store works however deep it lies (past the classic 260 characters) on every Windows since XP, without
// relying on the opt-in long-path setting of newer ones. The prefix turns off the name normalisation that
// Win32 otherwise does, so the full path is computed first and separators are made uniform.
std::wstring long_path(const std::filesystem::path& path) {
    std::wstring text = path.wstring();
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    // Already prefixed, so it is taken as it stands; resolving it again could change a name the
    // prefix was meant to keep literal.
    if (text.rfind(L"\\\\?\\", 0) == 0) return text;
    // Asked with no buffer, the call returns the size with the terminator; the second call returns
    // the length without it. For C:\a that is 5, then 4. A second result that does not fit means
    // the answer changed in between, and the unprefixed text is used.
    DWORD size = ::GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    if (size == 0) return text;
    std::wstring full(size, L'\0');
    DWORD got = ::GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
    if (got == 0 || got >= size) return text;
    full.resize(got);
    // Device paths such as \\.\NUL have a namespace of their own and must not get a second prefix.
    if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    // So C:/store/a becomes \\?\C:\store\a, and \\server\share\x takes the branch above to become
    // \\?\UNC\server\share\x.
    return L"\\\\?\\" + full;
}

// The order matters: a link to a directory carries both the reparse and the directory bit, and
// must come out as a link so that nobody descends into it. Every reparse point counts as a link
// here, whatever its type.
Kind kind_from_attributes(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::other;
    return Kind::regular;
}

// Owner-only: a protected DACL that grants the current user, and nobody else, full access, inherited by
// what is created inside. Built once; nullptr (the inherited default) when it cannot be built.
SECURITY_ATTRIBUTES* owner_only() {
    struct Holder {
        SECURITY_ATTRIBUTES attributes{};
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        bool ready = false;
        Holder() {
            HANDLE token = nullptr;
            if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
            // This call is expected to fail; it is made for the buffer size it leaves in size.
            DWORD size = 0;
            ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            std::unique_ptr<char[]> buffer(new char[size > 0 ? size : 1]);
            bool have = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
            ::CloseHandle(token);
            if (!have) return;
            LPWSTR sid = nullptr;
            // The Sid pointer leads into buffer, so buffer has to stay alive until the conversion
            // to text is done.
            if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &sid)) return;
            // D:P is an access list protected from inheritance; the single entry allows (A) full
            // file access (FA) to this sid, and OICI passes it on to files and directories created
            // inside.
            std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
            ::LocalFree(sid);
            if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                        nullptr))
                return;
            attributes.nLength = sizeof attributes;
            // The attributes merely point at the descriptor, so it is kept for the life of the
            // process along with the static holder.
            attributes.lpSecurityDescriptor = descriptor;
            attributes.bInheritHandle = FALSE;
            ready = true;
        }
    };
    // The language guarantees that a local static is built once, even when several threads arrive
    // together. A failed build is not tried again.
    static Holder holder;
    return holder.ready ? &holder.attributes : nullptr;
}

void write_handle(HANDLE handle, std::string_view data, std::error_code& ec) {
    ec.clear();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        ec = error_of(ERROR_INVALID_HANDLE);
        return;
    }
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // WriteFile takes a 32-bit count, and a 4 GiB length cast straight to DWORD would become
        // 0. Pieces of at most 1 GiB avoid that: 2.5 GiB goes out as 1, 1 and 0.5.
        DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!::WriteFile(handle, next, chunk, &written, nullptr)) {
            ec = last_error();
            return;
        }
        next += written;
        left -= written;
    }
}

// Makes a single read of at most 1 GiB, which may return less than asked. 0 with ec clear means
// the end, including a pipe whose writer has closed.
std::size_t read_handle(HANDLE handle, char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, chunk, &got, nullptr)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;  // the writer is done
        ec = error_of(error);
        return 0;
    }
    return got;
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

// In text mode the C runtime would turn each newline written into CR LF and treat Ctrl-Z as the
// end of input. This covers output through stdio; write_stdout and read_stdin use the raw handles,
// which do no translation.
void prepare_stdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> arguments(int, char**) {
    // The narrow argv is in the ANSI code page; the wide command line has every id exactly as typed.
    std::vector<std::string> result;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return result;
    // Starts at 1 to leave out the program name, as the POSIX side does.
    for (int i = 1; i < count; ++i) result.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return result;
}

std::optional<std::string> get_env(const char* name) {
    // Widens byte by byte, which is right for ASCII names only.
    std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    // Size 0 is a failure, not an empty value: an empty variable still needs room for its
    // terminator and reports 1.
    if (size == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(size, L'\0');
    DWORD got = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    // Drops the terminator: for the value abc, size is 4 and got is 3.
    value.resize(got);
    return narrow(value.c_str(), static_cast<int>(value.size()));
}

std::optional<std::string> user_home() {
    // USERPROFILE is the platform's own variable and wins; HOME is the fallback. An empty value is
    // passed over like a missing one.
    for (const char* name : {"USERPROFILE", "HOME"}) {
        auto value = get_env(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

Pid current_pid() { return static_cast<Pid>(::GetCurrentProcessId()); }

Pid parent_pid() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the structure's size is filled in beforehand.
    entry.dwSize = sizeof entry;
    Pid parent = 0;
    DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) {
            // This id was recorded when the process was created, so it may name a parent that has
            // since ended. If no entry matches, the result stays 0, which process_liveness answers
            // with unknown.
            parent = static_cast<Pid>(entry.th32ParentProcessID);
            break;
        }
    }
    ::CloseHandle(snapshot);
    return parent;
}

void end_abruptly() {
    ::TerminateProcess(::GetCurrentProcess(), 137);
    // Reached only if TerminateProcess fails. Like it, _Exit runs no destructors or exit handlers
    // and flushes no streams.
    std::_Exit(137);
}

Liveness process_liveness(Pid pid) {
    if (pid <= 0 || pid > static_cast<Pid>(MAXDWORD)) return Liveness::unknown;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        DWORD error = ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER) return Liveness::gone;  // no process has that id
        if (error == ERROR_ACCESS_DENIED) return Liveness::alive;     // it exists, it just is not ours
        return Liveness::unknown;
    }
    DWORD code = 0;
    Liveness result = Liveness::unknown;
    // Opening the process proves little, since its object outlives it while anyone holds a handle.
    // A zero-length wait times out exactly while it is still running; this needs the SYNCHRONIZE
    // right and avoids confusing exit code 259 with STILL_ACTIVE.
    if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) result = Liveness::alive;
    else if (::GetExitCodeProcess(process, &code)) result = Liveness::gone;
    ::CloseHandle(process);
    return result;
}

Kind kind_of(const std::filesystem::path& path) {
    DWORD attributes = ::GetFileAttributesW(long_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = ::GetLastError();
        // A name Windows cannot hold counts as missing, since no such file can exist. Other
        // failures, such as denied access, give other, so they are not taken for absence.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME
                   ? Kind::missing
                   : Kind::other;
    }
    return kind_from_attributes(attributes);
}

std::vector<Entry> list_directory(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<Entry> entries;
    if (kind_of(dir) == Kind::link) {  // never listed through: a link could lead out of the store
        ec = not_a_regular_file();
        return entries;
    }
    std::wstring pattern = long_path(dir);
    // The search needs a wildcard below the directory: \\?\C:\store becomes \\?\C:\store\* here,
    // and the test avoids doubling the separator after a drive root.
    if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) ec = error_of(error);
        // "File not found" can just mean that nothing matched, as in an empty drive root, which
        // has no dot entries. It becomes an error only when the directory itself is missing.
        if (error == ERROR_FILE_NOT_FOUND && kind_of(dir) == Kind::missing) ec = error_of(ERROR_PATH_NOT_FOUND);
        return entries;
    }
    // FindFirstFileExW has already filled in the first entry, so the body runs before the next is
    // fetched. The continue jumps to the loop condition, so skipping a dot entry still moves on.
    do {
        std::wstring_view name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.push_back({narrow(data.cFileName), kind_from_attributes(data.dwFileAttributes)});
    } while (::FindNextFileW(find, &data));
    // Read before FindClose can overwrite it. The loop ends when FindNextFileW fails, and running
    // out of entries is the normal reason; after another error the entries found so far are still
    // returned.
    DWORD error = ::GetLastError();
    if (error != ERROR_NO_MORE_FILES) ec = error_of(error);
    ::FindClose(find);
    return entries;
}

void make_directory(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (::CreateDirectoryW(long_path(path).c_str(), owner_only())) return;
    DWORD error = ::GetLastError();
    // Another process may have created it first, which is fine for a real directory. An existing
    // one keeps the permissions it has, and a file or link in the way is reported as file_exists.
    if (error == ERROR_ALREADY_EXISTS && kind_of(path) == Kind::directory) return;
    ec = error == ERROR_ALREADY_EXISTS ? std::make_error_code(std::errc::file_exists) : error_of(error);
}

void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    ec.clear();
    // Written through: the rename has reached the disk when the call returns, as a directory sync does elsewhere.
    if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        ec = last_error();
}

// Just reports success, so shared callers can call it on both platforms; here rename_replace asks
// for the write-through itself.
void sync_directory(const std::filesystem::path&, std::error_code& ec) { ec.clear(); }

// Reports nothing without looking at the directory; on this platform make_directory asks for
// owner-only permissions at creation.
std::string privacy_problem(const std::filesystem::path&) { return {}; }

void remove_file(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    std::wstring name = long_path(path);
    // Windows has separate calls for deleting files and directories, so the attributes choose
    // between them. RemoveDirectoryW takes only an empty directory, which is why remove_tree works
    // from the bottom up.
    DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ec = last_error();
        return;
    }
    // A directory link is removed as the directory entry it is; its target is never touched.
    BOOL removed =
        (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(name.c_str()) : ::DeleteFileW(name.c_str());
    if (!removed) ec = last_error();
}

File File::create_new(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    // CREATE_NEW checks and creates in one step, so two processes cannot both get the same name.
    // With no security attributes given, the file takes the permissions its directory passes down.
    // Others may read, rename or delete it while it is open, but not open it for writing.
    HANDLE file = ::CreateFileW(long_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        ec = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? std::make_error_code(std::errc::file_exists)
                                                                         : error_of(error);
        return File();
    }
    return File(reinterpret_cast<std::intptr_t>(file));
}

File File::open_checked(const std::filesystem::path& path, Open how, std::error_code& ec) {
    ec.clear();
    // Both lock modes need write access. Only Open::lock creates a missing file; existing_lock and
    // read fail on one.
    bool as_lock = how != Open::read;
    // Shared for deletion, so a poll may remove or rename a message while another process reads it.
    HANDLE handle = ::CreateFileW(long_path(path).c_str(), as_lock ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  how == Open::lock ? OPEN_ALWAYS : OPEN_EXISTING,
                                  as_lock ? FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT
                                          : FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return File();
    }
    // The File owns the handle from here, so the early returns below close it. The checks ask the
    // open handle rather than the path, so they describe the very object that was opened.
    File file(reinterpret_cast<std::intptr_t>(handle));
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info)) {
        ec = last_error();
        return File();
    }
    // Opening with the reparse flag yields the link itself, which is then rejected here. For
    // reads, backup semantics let a directory open too, so it gets this answer instead of a plain
    // access error.
    if (kind_from_attributes(info.dwFileAttributes) != Kind::regular || ::GetFileType(handle) != FILE_TYPE_DISK) {
        ec = not_a_regular_file();
        return File();
    }
    return file;
}

File::Lock File::try_lock_for_liveness(bool exclusive, std::error_code& ec) {
    ec.clear();
    // Windows locks are mandatory: the locked byte lies far past anything written, so the file's contents
    // (a holder's pid) stay readable to others.
    OVERLAPPED at{};
    // The high half set to 1 puts the locked byte at offset 2^32, that is 4 GiB. Locking beyond
    // the end of the file is allowed and does not make it grow. All processes must use the same
    // offset, or their locks would not meet.
    at.OffsetHigh = 1;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (::LockFileEx(as_handle(handle_), flags, 0, 1, 0, &at)) return Lock::taken;
    DWORD error = ::GetLastError();
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return Lock::unsupported;
    // A lock held elsewhere leaves ec clear; any other error sets it, so callers tell contention
    // from failure by ec.
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) ec = error_of(error);
    return Lock::busy;
}

std::uint64_t File::size(std::error_code& ec) {
    ec.clear();
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(as_handle(handle_), &size)) {
        ec = last_error();
        return 0;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read_at(char* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec) {
    ec.clear();
    // A positioned read on a synchronous handle moves its file pointer: put it back for read().
    LARGE_INTEGER zero{}, was{};
    if (!::SetFilePointerEx(as_handle(handle_), zero, &was, FILE_CURRENT)) {
        ec = last_error();
        return 0;
    }
    std::size_t have = 0;
    while (have < size) {
        OVERLAPPED at{};
        std::uint64_t where = offset + have;
        // The 64-bit position is split in two halves: 0x100000010 becomes Offset 0x10 and
        // OffsetHigh 1.
        at.Offset = static_cast<DWORD>(where & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        DWORD chunk = size - have > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size - have);
        DWORD got = 0;
        if (!::ReadFile(as_handle(handle_), buffer + have, chunk, &got, &at)) {
            DWORD error = ::GetLastError();
            if (error != ERROR_HANDLE_EOF) ec = error_of(error);
            // Leaves the loop instead of returning, so the file pointer is still put back below.
            // Reading at or past the end fails with ERROR_HANDLE_EOF here, which is the normal end
            // and gives a short count.
            break;
        }
        if (got == 0) break;
        have += got;
    }
    ::SetFilePointerEx(as_handle(handle_), was, nullptr, FILE_BEGIN);
    return have;
}

bool File::still_named(std::error_code& ec) {
    ec.clear();
    FILE_STANDARD_INFO info{};
    if (!::GetFileInformationByHandleEx(as_handle(handle_), FileStandardInfo, &info, sizeof info)) {
        ec = last_error();
        return false;
    }
    // A deleted file can linger until its last handle closes, so a pending deletion already counts
    // as having lost its name.
    return !info.DeletePending && info.NumberOfLinks > 0;
}

void File::sync(std::error_code& ec) {
    ec.clear();
    // FlushFileBuffers needs write access, so this works on files from create_new or a lock mode,
    // not on ones opened with Open::read.
    if (!::FlushFileBuffers(as_handle(handle_))) ec = last_error();
}

std::size_t File::read(char* buffer, std::size_t size, std::error_code& ec) {
    return read_handle(as_handle(handle_), buffer, size, ec);
}

void File::write_all(std::string_view data, std::error_code& ec) {
    // As on a disk with no free blocks: every write into a file is refused, whatever it would have held.
    if (fails_for_test("no-space")) {
        // Simulated only when NATIVE_MIVO_FAIL_AT lists no-space. It is a generic code rather than
        // a Win32 one, which is_no_space also accepts.
        ec = std::make_error_code(std::errc::no_space_on_device);
        return;
    }
    write_handle(as_handle(handle_), data, ec);
}

void File::close(std::error_code& ec) {
    ec.clear();
    if (handle_ == invalid) return;
    if (!::CloseHandle(as_handle(handle_))) ec = last_error();
    // Forgotten even when CloseHandle fails, so a second close, or the destructor after an
    // explicit one, does nothing.
    handle_ = invalid;
}

void write_stdout(std::string_view data, std::error_code& ec) {
    // A process without standard output gets ERROR_INVALID_HANDLE from write_handle, whereas
    // read_stdin treats missing input as empty.
    write_handle(::GetStdHandle(STD_OUTPUT_HANDLE), data, ec);
}

std::size_t read_stdin(char* buffer, std::size_t size, std::error_code& ec) {
    ec.clear();
    HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return 0;  // started with no standard input: empty
    return read_handle(handle, buffer, size, ec);
}

void random_bytes(unsigned char* bytes, std::size_t size, std::error_code& ec) {
    ec.clear();
    // The null algorithm handle is valid only together with the system-preferred flag. Failure
    // comes as an NTSTATUS, not a Win32 code, so a general io_error stands for it.
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        ec = std::make_error_code(std::errc::io_error);
}

bool is_not_found(const std::error_code& ec) {
    // Win32 codes are compared by number, within their own category. "Path not found" means a
    // parent directory is missing, which counts as absence as well.
    if (ec.category() == std::system_category())
        return ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND;
    return ec == std::errc::no_such_file_or_directory;
}

bool is_no_space(const std::error_code& ec) {
    return ec == std::errc::no_space_on_device ||
           (ec.category() == std::system_category() &&
            (ec.value() == ERROR_DISK_FULL || ec.value() == ERROR_HANDLE_DISK_FULL));
}

bool is_exists(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return ec.value() == ERROR_FILE_EXISTS || ec.value() == ERROR_ALREADY_EXISTS;
    return ec == std::errc::file_exists;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string makes the path decode the bytes as UTF-8; plain char would be read in the
    // ANSI code page and garble other characters.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    // Copies the same bytes into plain char, since std::u8string does not convert to std::string
    // by itself.
    return std::string(text.begin(), text.end());
}

}  // namespace mivo::os
