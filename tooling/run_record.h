// What a failed check leaves for its developer: a record of every tool run it made, and its home as it was
// before each run and when it failed. Kept only while the running check has asked for it (the harness does so
// when NATIVE_MIVO_ARTIFACTS is set); otherwise nothing is recorded and no run pays for it.
#pragma once

#include "platform/pipe.h"
#include "platform/process.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tooling {

// One entry of a home. Paths are relative, '/'-separated. Only directories and regular files are kept and laid
// out again; the other kinds are named, never followed nor recreated.
struct HomeEntry {
    enum class Kind { directory, file, symbolic_link, fifo, socket, device, other };

    std::string relative;
    Kind kind = Kind::file;
    unsigned permissions = 0644;  // of a file, laid out again with it
    std::string bytes;            // of a file
    bool cut = false;             // the file held more than `bytes` when read: it grew past the byte bound

    bool directory() const noexcept { return kind == Kind::directory; }
};

// A home's tree, bounded, and what could not be kept.
struct HomeSnapshot {
    std::vector<HomeEntry> entries;
    std::vector<std::string> left_out;  // "path: why"
};

// The bounds of one snapshot: a tool that filled its home can neither exhaust the suite's memory nor make the
// walk and the artifacts written from it take long.
inline constexpr std::uintmax_t snapshot_byte_limit = 16u * 1024 * 1024;
inline constexpr std::size_t snapshot_entry_limit = 10'000;

// Takes a snapshot of `root`, links never followed and nothing opened that could block. The time it takes is
// not counted against the running check's bound.
HomeSnapshot snapshot_home(const std::filesystem::path& root);

// Lays `snapshot` out below `root`, which must not exist yet: its directories, and its files with their
// permission bits. Throws std::filesystem::filesystem_error.
void restore_home(const HomeSnapshot& snapshot, const std::filesystem::path& root);

// The bytes of one captured stream, shared by the capture and the run's record: however long the stream, the
// suite holds it once. Null for a stream that brought nothing.
using SharedBytes = std::shared_ptr<const std::string>;

// The bytes behind `shared`, empty for null.
const std::string& bytes_of(const SharedBytes& shared) noexcept;

struct RunRecord {
    // How the run ended; the last three are runs the suite gave up on or never had, not the tool's verdict.
    enum class Ending { exited, running, timed_out, not_started, read_failed };

    std::string kind;  // "run" or "poll"
    std::string program;
    std::vector<std::string> arguments;
    std::vector<platform::EnvChange> environment;  // set (with a value) and removed (without)
    std::optional<std::string> stdin_bytes;        // nullopt: see stdin_inherited
    bool stdin_inherited = false;                  // a poll reads the suite's own input; else closed at once
    std::filesystem::path home;
    HomeSnapshot home_before;

    Ending ending = Ending::running;
    std::string how_it_ended;  // "exit status: 1", "signal: 9", "timed out after 3 s", ...
    // When the suite gave up waiting for the end of the output of a tool that had itself ended (something it
    // started kept the pipes open): how the tool itself ended.
    std::optional<std::string> tool_itself_ended;
    std::chrono::steady_clock::time_point started{};
    std::chrono::nanoseconds duration{0};
    SharedBytes out;
    SharedBytes err;
    // Where a stream past the capture bound was cut (see stream_bounds.h); nullopt for a stream kept whole.
    std::optional<platform::StreamCut> out_cut;
    std::optional<platform::StreamCut> err_cut;
};

// The records of the check running on one thread.
struct CheckRecords {
    std::vector<RunRecord> runs;
    std::optional<HomeSnapshot> home_at_failure;  // taken by the home as it is removed under a failure
    // When the check started, so that each run's start reads as an offset into it, and the bound its waits had
    // (NATIVE_MIVO_TIMEOUT, 0 for none), which a reproducer keeps too.
    std::chrono::steady_clock::time_point check_started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> check_ended;  // once its entry returned or failed
    unsigned timeout_seconds = 0;
    // The run whose result the check read last (its status, its output, or an expectation on its start), and
    // how many runs there were then. A run recorded after that read makes it stale: the failure then followed
    // the later run, which nothing read.
    std::optional<std::size_t> last_judged;
    std::size_t runs_when_judged = 0;

    // The run the failed expectation judged: the one read last, unless a run came after that read; then, as
    // without any read, the last run. nullopt without runs.
    std::optional<std::size_t> judged_run() const noexcept;
};

// Notes that the check running on this thread read the result of its run `index` (see CheckRecords).
void note_judged(std::size_t index) noexcept;

// Makes `records` the calling thread's for its lifetime (nullptr: nothing is recorded).
class RecordScope {
public:
    explicit RecordScope(CheckRecords* records) noexcept;
    ~RecordScope();
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

private:
    CheckRecords* previous_;
};

// The calling thread's records, or nullptr when its check keeps none.
CheckRecords* current_records() noexcept;

}  // namespace tooling
