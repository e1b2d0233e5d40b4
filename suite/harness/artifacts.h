// The artifacts directory (NATIVE_MIVO_ARTIFACTS): what a failed check leaves there for its developer, and the
// file rules every artifact follows.
//
//   DIR/<check>/transcript.txt   every tool run of the check, in order, and which run the failed expectation judged
//   DIR/<check>/run-N.stdout     run N's standard output as it was written (and run-N.stderr), when not empty
//   DIR/<check>/home/            the check's home as it was when the check failed
//   DIR/<check>/home_before_run/ the home as the judged run found it
//   DIR/<check>/home_before_first_run/  the home as the check's first run found it, which the reproducer starts
//                                from (only when it differs from home_before_run)
//   DIR/<check>/stdin            the judged run's standard input, when it was given one (run-N.stdin: run N's,
//                                for the other runs the reproducer makes)
//   DIR/<check>/repro.sh         replays the check's runs up to the judged one (repro.cmd on Windows, which hands
//                                the replay to the suite's program, with the plan in repro.plan)
// All of it together is capped (check_artifacts_cap); the transcript names whatever is left out.
#pragma once

#include "suite/check.h"
#include "tooling/run_record.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace suite {

// Creates `dir` if needed and proves that files can be written in it; the reason it cannot, if it cannot.
std::optional<std::string> prepare_artifacts_dir(const std::filesystem::path& dir);

// Writes `text` to `path` so that a reader sees the old file or the whole new one, never a part. When the new one
// cannot be written the old one is removed as well, so that it is never read as the new one; throws
// std::filesystem::filesystem_error with the OS's own reason.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

// What goes to the artifacts directory never ends the run or cuts its console report short: what cannot be
// written is noted here (one line each, without "error: "), and told on standard error after the report.
void note_write_error(std::string line);
// The lines noted since the last call, in the order they came.
std::vector<std::string> take_write_errors();

// The staging folders (DIR/<check>.tmp-<id>) this process lays out. A run that ends early closes them: no new
// one starts, and those being written are given up and removed by their writers; this waits up to `patience`
// for them. A run opens them again at its start.
void open_staging() noexcept;
void close_staging(std::chrono::milliseconds patience) noexcept;

// The directory of one check below the artifacts directory: its name, with anything a file name could not
// safely hold replaced.
std::filesystem::path check_artifacts_dir(const std::filesystem::path& dir, std::string_view check_name);

// The failure as the transcript names it.
struct FailureNote {
    // Views of the check's outcome, which outlives every use of the note: a message that quotes a flood is
    // not copied for it.
    std::string_view message;
    std::string_view location;
};

// The most a failed check's folder holds: its homes, the streams as written, its inputs and the transcript
// together. A tool that flooded its output or filled its home leaves a part of it there, never a silent cut.
inline constexpr std::size_t check_artifacts_cap = std::size_t{64} << 20;

// The most of each stream that transcript.txt shows as text; run-N.stdout and run-N.stderr hold the bytes.
inline constexpr std::size_t transcript_stream_cap = std::size_t{1} << 20;

// What of a failed check's records goes into its folder, within a cap.
struct ArtifactsPlan {
    struct RunFiles {
        std::size_t out_kept = 0;  // bytes of run-N.stdout (0: no file)
        std::size_t err_kept = 0;
        bool stdin_kept = false;  // its input, when the reproducer feeds it
    };
    std::vector<RunFiles> runs;          // one per run record
    std::optional<std::size_t> judged;   // the run the failed expectation judged
    std::size_t replayed = 0;            // how many runs, from the first, the reproducer makes
    bool home_kept = false;              // home/
    bool home_before_run_kept = false;   // home_before_run/
    bool home_before_first_run = false;  // home_before_first_run/ is written: the replay's start differs
    bool replay_home_kept = false;       // whichever of the two the reproducer starts from is there
    std::vector<std::string> left_out;   // "what: how much", each named in the transcript
};

// Plans the folder of `records` within `cap`, `reserved` bytes of it set aside for the transcript.
ArtifactsPlan plan_artifacts(const tooling::CheckRecords& records, std::size_t cap, std::size_t reserved);

// The plan of a failed check's folder within check_artifacts_cap, its transcript included.
ArtifactsPlan plan_check_artifacts(std::string_view check_name, const tooling::CheckRecords& records,
                                   const FailureNote& failure);

// The transcript of a check's runs; each stream is cut to `stream_cap` bytes (a note says how many more), and,
// with a plan, each names the file that holds its bytes and the transcript what the folder left out.
std::string transcript_text(std::string_view check_name, const tooling::CheckRecords& records,
                            const FailureNote& failure, std::size_t stream_cap, const ArtifactsPlan* plan = nullptr);

// A replay of a check's runs, in order; the last one is the judged run.
struct ReplayRun {
    std::size_t number = 0;  // the run's number in the check, from 1
    const tooling::RunRecord* run = nullptr;
    std::chrono::milliseconds pause_before{0};  // after the previous run started (after it ended, when waited for)
    std::string stdin_file;                     // the file in the folder that holds its input
    // For a judged poll the check never saw end: how long after its start the check gave up on it.
    std::optional<std::chrono::milliseconds> ended_after;
};
struct Replay {
    std::vector<ReplayRun> runs;
    std::string start_home = "home_before_run";  // the folder the replay's home is made from
    // What that folder holds, which repro.cmd lays out entry by entry (none: an empty home).
    const tooling::HomeSnapshot* start_snapshot = nullptr;
    std::size_t judged = 0;        // the judged run's index in `runs`
    unsigned timeout_seconds = 0;  // the check's bound (NATIVE_MIVO_TIMEOUT), 0 for none
};

// The replay of a failed check's runs up to the judged one, as `plan` lays out its folder.
Replay replay_of(const tooling::CheckRecords& records, const ArtifactsPlan& plan);

// The replay of one run, from home_before_run, with its input in `stdin` and the default bound.
Replay replay_of_run(const tooling::RunRecord& run);

// What follows the home's path in `value` (a variable's value), when the value starts with that path as a whole
// (the path itself, or it and a separator): the part a replay puts after its own home's path.
std::optional<std::string> below_home(const std::string& value, const std::filesystem::path& home);

// The reproducer in POSIX sh, reading its homes and inputs from the directory it lies in: bounded by the
// check's bound where `timeout` is there (past it, exit status 124 and a line on standard error), and ending
// with the judged run's exit status.
std::string repro_sh(const Replay& replay, std::string_view check_name);
// The same for cmd.exe: a script that hands the replay to the program at `replayer` (the suite's own, in its
// replay mode: replay.h), with repro.plan beside it.
std::string repro_cmd(const Replay& replay, std::string_view check_name, std::string_view replayer);
// The reproducer of one run, from home_before_run, with its input in `stdin` and the default bound.
std::string repro_sh(const tooling::RunRecord& run, std::string_view check_name);
std::string repro_cmd(const tooling::RunRecord& run, std::string_view check_name, std::string_view replayer);

// Replaces DIR/<check> with the failed check's transcript, homes and reproducer; false, with nothing written,
// when the staging folders are closed (the run is ending). Throws std::filesystem::filesystem_error when the
// files cannot be written, having removed what it laid out.
// Under CTest (`ctest_run`), the folder carries the run's id (artifact_runs.h).
bool write_check_artifacts(const std::filesystem::path& dir, std::string_view check_name,
                           const tooling::CheckRecords& records, const FailureNote& failure,
                           const std::optional<std::string>& ctest_run);

// Removes what an earlier run left for a check that passed this time.
void clear_check_artifacts(const std::filesystem::path& dir, std::string_view check_name) noexcept;

}  // namespace suite
