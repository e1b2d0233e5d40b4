#include "suite/harness/artifact_runs.h"

#include "platform/files.h"
#include "platform/thread.h"
#include "suite/harness/artifacts.h"
#include "tooling/format.h"

#include <set>

namespace suite {

namespace fs = std::filesystem;

namespace {

bool is_report_name(std::string_view name) {
    auto between = [&](std::string_view front, std::string_view back) {
        return name.size() > front.size() + back.size() && name.starts_with(front) && name.ends_with(back);
    };
    return name == "junit.xml" || name == "report.jsonl" || between("junit-", ".xml") || between("report-", ".jsonl");
}

// The first `limit` bytes of a regular file, or nothing when it cannot be read.
std::optional<std::string> head_of(const fs::path& file, std::size_t limit) {
    std::error_code ec;
    std::string text = platform::read_file_start(file, limit, ec);
    if (ec) return std::nullopt;
    return text;
}

// Reports name the run id near their start: junit among the properties, jsonl in the first line, both after the
// tool path, which may be long.
bool report_of_run(const fs::path& file, const std::string& ctest_run) {
    std::optional<std::string> head = head_of(file, 128 * 1024);
    if (!head) return false;
    return head->find(tooling::fill("<property name=\"ctest_run\" value=\"{}\"/>", ctest_run)) != std::string::npos ||
           head->find(tooling::fill("\"ctest_run\": \"{}\"", ctest_run)) != std::string::npos;
}

bool folder_of_run(const fs::path& folder, const std::string& ctest_run) {
    std::optional<std::string> marker = head_of(folder / ctest_run_marker, 128);
    return marker && *marker == ctest_run;
}

// Removes `path`, a link itself rather than what it leads to. The processes of one ctest run start side by side
// and remove the same earlier files: what another one removed first is gone, as wanted, and the removal goes on
// past an entry gone under it.
void remove_earlier(const fs::path& path) {
    std::error_code ec;
    platform::remove_tree(path, ec);
    if (ec) throw fs::filesystem_error("cannot remove", path, ec);
}

}  // namespace

bool valid_ctest_run(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.';
        if (!ok) return false;
    }
    return true;
}

ReportFiles report_files(const fs::path& dir, const std::optional<std::string>& ctest_run,
                         const std::vector<const Check*>& selected) {
    if (!ctest_run) return {dir / "junit.xml", dir / "report.jsonl"};
    std::string part = selected.size() == 1 ? check_artifacts_dir("", selected.front()->name).string()
                                            : tooling::fill("process-{}", platform::current_thread_id());
    return {dir / tooling::fill("junit-{}.xml", part), dir / tooling::fill("report-{}.jsonl", part)};
}

void remove_earlier_runs(const fs::path& dir, const std::optional<std::string>& ctest_run,
                         const CheckRegistry& registry, const std::vector<const Check*>& selected) {
    // Whose half-written files this process may remove: a check folder's name never holds a '.', so the name
    // before ".tmp-" tells whose a staging folder is.
    std::set<std::string> writers;
    if (ctest_run) {
        for (const Check* check : selected) writers.insert(check_artifacts_dir("", check->name).string());
        ReportFiles own = report_files(dir, ctest_run, selected);
        writers.insert(own.junit.filename().string());
        writers.insert(own.jsonl.filename().string());
    } else {
        for (const Check& check : registry) writers.insert(check_artifacts_dir("", check.name).string());
    }
    std::error_code ec;
    std::vector<std::string> names = platform::list_directory(dir, ec);
    if (ec) throw fs::filesystem_error("cannot list", dir, ec);
    for (const std::string& name : names) {
        fs::path path = dir / platform::path_from_utf8(name);
        std::size_t staging = name.find(".tmp-");
        if (staging != std::string::npos) {
            std::string writer = name.substr(0, staging);
            if (writers.contains(writer) || (!ctest_run && is_report_name(writer))) remove_earlier(path);
            continue;
        }
        if (!is_report_name(name)) continue;
        std::optional<platform::PathKind> kind = platform::path_kind(path, ec);
        if (ec || !kind) continue;  // removed meanwhile
        // A directory of such a name is nobody's report; a link is never ours and is removed, not followed.
        if (*kind == platform::PathKind::directory) continue;
        if (ctest_run && *kind == platform::PathKind::file && report_of_run(path, *ctest_run)) continue;
        remove_earlier(path);
    }
    for (const Check& check : registry) {
        fs::path folder = check_artifacts_dir(dir, check.name);
        std::optional<platform::PathKind> kind = platform::path_kind(folder, ec);
        if (!kind) continue;
        if (ctest_run && *kind == platform::PathKind::directory && folder_of_run(folder, *ctest_run)) continue;
        remove_earlier(folder);
    }
}

}  // namespace suite
