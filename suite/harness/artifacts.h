// The artifacts directory (NATIVE_MIVO_ARTIFACTS): what a failed check leaves there for its developer, and the
// file rules every artifact follows.
//
//   DIR/<check>/transcript.txt   every tool run of the check, in order, and which one's expectation failed
//   DIR/<check>/home/            the check's home as it was when the check failed
//   DIR/<check>/home_before_run/ the home as the failing run found it, which the reproducer starts from
//   DIR/<check>/stdin            the failing run's standard input, when it was given one
//   DIR/<check>/repro.sh         re-runs the failing run against the same tool (repro.cmd on Windows)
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
    std::string message;
    std::string location;
};

// The transcript of a check's runs; each stream is cut to `stream_cap` bytes (a note says how many more).
std::string transcript_text(std::string_view check_name, const tooling::CheckRecords& records,
                            const FailureNote& failure, std::size_t stream_cap);

// The reproducer of `run` in POSIX sh, reading its home and input from the directory it lies in.
std::string repro_sh(const tooling::RunRecord& run, std::string_view check_name);
// The same in cmd.exe's language.
std::string repro_cmd(const tooling::RunRecord& run, std::string_view check_name);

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
