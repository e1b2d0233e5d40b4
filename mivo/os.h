// Everything the tool needs of the operating system, behind one small interface. The command logic includes
// only this header (and wake.h); os_posix.cpp and os_windows.cpp are the two implementations, chosen by CMake.
//
// Every file operation on the state tree goes through here, never through std::filesystem: the store must
// not follow a link planted inside it, must not block on a FIFO, and on Windows must reach paths longer
// than the classic 260-character limit. All of that is decided in one place per platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo::os {

using Pid = std::int64_t;

// Standard streams carry message bodies byte for byte: binary mode where the C runtime translates line ends,
// and a write to a closed pipe reported as an error instead of ending the process.
void prepare_stdio();

// The command line as UTF-8 strings, program name excluded.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable as UTF-8; nullopt when unset.
std::optional<std::string> get_env(const char* name);

// The user's home directory as the platform names it (HOME; USERPROFILE on Windows); nullopt when unknown.
std::optional<std::string> user_home();

Pid current_pid();
// The process that ran us (the agent that owns a perch it sets up); 0 when it cannot be told.
Pid parent_pid();

// Ends this process at once, as kill -9 would: no destructor, no flush.
[[noreturn]] void end_abruptly();

enum class Liveness { alive, gone, unknown };
Liveness process_liveness(Pid pid);

// What a directory entry is, seen without following a link.
enum class Kind { missing, regular, directory, link, other };
Kind kind_of(const std::filesystem::path& path);

struct Entry {
    std::string name;  // UTF-8
    Kind kind;
};
// The entries of `dir` ("." and ".." left out), unsorted. An absent directory sets a not-found `ec`.
std::vector<Entry> list_directory(const std::filesystem::path& dir, std::error_code& ec);

// Creates one directory, owner-only. An existing real directory is no error; a link or file in its place is.
void make_directory(const std::filesystem::path& path, std::error_code& ec);

// Atomically gives `from` the name `to`, replacing whatever `to` names (a file; a link itself, not its target).
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Makes what was renamed into, created in or removed from `dir` survive a power loss (the directory's own
// entries reach the disk). A no-op where renames are written through already (Windows, see rename_replace).
void sync_directory(const std::filesystem::path& dir, std::error_code& ec);

// Why `dir` may not hold the store: owned by another user, or writable by group or others (a stranger could
// swap, plant or remove what it holds). "" when it is private; also "" where ownership is kept in ACLs that
// the store sets itself on what it creates (Windows).
std::string privacy_problem(const std::filesystem::path& dir);

// Removes a file or link (never what a link points to), or an empty directory.
void remove_file(const std::filesystem::path& path, std::error_code& ec);
// Removes `path` and everything below it without following any link and without recursion, so no depth of
// nesting can exhaust the stack; what cannot be removed is reported through `ec`.
void remove_tree(const std::filesystem::path& path, std::error_code& ec);

// An open file of the store. Move-only; closed on destruction.
class File {
public:
    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // A new, owner-only file for writing; fails when anything (a link included) already has the name.
    static File create_new(const std::filesystem::path& path, std::error_code& ec);
    // An existing regular file for reading. A link, FIFO, directory or device is refused with
    // `not_a_regular_file()`, and the open never waits for a writer.
    static File open_regular(const std::filesystem::path& path, std::error_code& ec);

    // A lock file: opened for locking, created owner-only when missing; a link or anything but a regular file
    // in its place is refused.
    static File open_lock(const std::filesystem::path& path, std::error_code& ec);
    // The same for a lock file that must exist already (another process's): never created here.
    static File open_existing_lock(const std::filesystem::path& path, std::error_code& ec);

    explicit operator bool() const noexcept { return handle_ != invalid; }
    // Takes the file's lock, shared or exclusive, without waiting: false when another process holds it in a
    // way that excludes ours. The lock goes with the file's close, or with the process however it ends. On a
    // file system that has no locks it is taken at once and guards nothing.
    bool try_lock(bool exclusive, std::error_code& ec);
    enum class Lock { taken, busy, unsupported };
    // The same, telling a file system without locks apart: there nothing can be learnt from a lock.
    Lock try_lock_for_liveness(bool exclusive, std::error_code& ec);
    // The file's size in bytes.
    std::uint64_t size(std::error_code& ec);
    // Up to `size` bytes from `offset`, without moving where read() goes on.
    std::size_t read_at(char* buffer, std::size_t size, std::uint64_t offset, std::error_code& ec);
    // Whether the file still has a name (was not removed since it was opened).
    bool still_named(std::error_code& ec);
    // Makes the written bytes survive a power loss (fsync; FlushFileBuffers).
    void sync(std::error_code& ec);
    // Up to `size` bytes; 0 at the end of the file.
    std::size_t read(char* buffer, std::size_t size, std::error_code& ec);
    void write_all(std::string_view data, std::error_code& ec);
    // Closes and reports what the close said (a deferred write error shows up here).
    void close(std::error_code& ec);

private:
    static constexpr std::intptr_t invalid = -1;
    // An existing regular file for reading, or a lock file (created when missing) for locking; anything but a
    // regular file in its place refused.
    enum class Open { read, lock, existing_lock };
    static File open_checked(const std::filesystem::path& path, Open how, std::error_code& ec);
    explicit File(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = invalid;
};

// Writes all of `data` to standard output, retrying short writes, without any buffering of ours: once this
// returns without error, every byte was accepted by whatever standard output is (a pipe, a file, a terminal).
void write_stdout(std::string_view data, std::error_code& ec);
// Up to `size` bytes of standard input; 0 at its end.
std::size_t read_stdin(char* buffer, std::size_t size, std::error_code& ec);

// Fills `bytes` from the system's secure random source.
void random_bytes(unsigned char* bytes, std::size_t size, std::error_code& ec);
// 32 hexadecimal digits from that source.
std::string random_token(std::error_code& ec);

// The error of opening something that is not a regular file (a link included) as one.
std::error_code not_a_regular_file();
bool is_not_regular(const std::error_code& ec);

// Whether `ec` says the file (or one of its directories) is not there.
bool is_not_found(const std::error_code& ec);
// Whether `ec` says the name is taken.
bool is_exists(const std::error_code& ec);
// Whether `ec` says the disk (or the user's quota) is full.
bool is_no_space(const std::error_code& ec);

// Whether the test point `point` is told to fail (NATIVE_MIVO_FAIL_AT=<point>[,<point>...]): the step there then
// reports the error its point stands for instead of acting. Unset, it costs one look at the environment per
// process.
bool fails_for_test(std::string_view point);

// A path from / to UTF-8 text, whatever the platform's native encoding.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace mivo::os
