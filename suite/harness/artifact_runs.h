// Which run the files in the artifacts directory belong to.
//
// A run on its own owns the directory: it writes DIR/junit.xml and DIR/report.jsonl, and at its start removes
// every earlier run's reports and check folders, so nothing there can be read as part of it. Under CTest each
// check is a process of its own, and the processes of one ctest invocation share a run id (NATIVE_MIVO_CTEST_RUN,
// set by the generated test files when ctest starts). Each of them writes DIR/junit-<check>.xml and
// DIR/report-<check>.jsonl, which carry the id, marks its check folder with it (DIR/<check>/ctest_run), and
// removes only what carries no id or another one: together the reports hold exactly that ctest run's checks.
#pragma once

#include "suite/check.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace suite {

// The marker file in a check folder written under CTest.
inline constexpr const char* ctest_run_marker = "ctest_run";

struct ReportFiles {
    std::filesystem::path junit;
    std::filesystem::path jsonl;
};

// Where this process writes its reports: the run's own names, or under CTest names of the one check it runs (the
// process's id when it runs another number of checks).
ReportFiles report_files(const std::filesystem::path& dir, const std::optional<std::string>& ctest_run,
                         const std::vector<const Check*>& selected);

// Removes earlier runs' reports and the folders of `registry`'s checks from `dir` (only those of other runs
// under CTest), and what an interrupted writer left: staging folders (DIR/<check>.tmp-*) and reports' temporary
// files (DIR/junit.xml.tmp-*). Under CTest another process of the same run may be writing its own, so only
// those of the `selected` checks and of this process's reports go. Throws std::filesystem::filesystem_error
// when one cannot be removed: a stale report must not stand for this run.
void remove_earlier_runs(const std::filesystem::path& dir, const std::optional<std::string>& ctest_run,
                         const CheckRegistry& registry, const std::vector<const Check*>& selected);

// Whether `id` may be a run id: 1 to 64 letters, digits, '-', '_' or '.', so it can name files and sit in a
// report unescaped.
bool valid_ctest_run(std::string_view id);

}  // namespace suite
