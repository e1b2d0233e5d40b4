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

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace suite {

// Creates `dir` if needed and proves that files can be written in it; the reason it cannot, if it cannot.
std::optional<std::string> prepare_artifacts_dir(const std::filesystem::path& dir);

// Writes `text` to `path` so that a reader sees the old file or the whole new one, never a part.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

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

// Replaces DIR/<check> with the failed check's transcript, homes and reproducer. Throws
// std::filesystem::filesystem_error when the files cannot be written.
// Under CTest (`ctest_run`), the folder carries the run's id (artifact_runs.h).
void write_check_artifacts(const std::filesystem::path& dir, std::string_view check_name,
                           const tooling::CheckRecords& records, const FailureNote& failure,
                           const std::optional<std::string>& ctest_run);

// Removes what an earlier run left for a check that passed this time.
void clear_check_artifacts(const std::filesystem::path& dir, std::string_view check_name) noexcept;

}  // namespace suite
