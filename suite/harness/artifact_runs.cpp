#include "suite/harness/artifact_runs.h"

#include "platform/thread.h"
#include "suite/harness/artifacts.h"
#include "tooling/format.h"

#include <fstream>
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
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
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
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(folder / ctest_run_marker, ec))) return false;
    std::optional<std::string> marker = head_of(folder / ctest_run_marker, 128);
    return marker && *marker == ctest_run;
}

// Removes `path`, a link itself rather than what it leads to. The processes of one ctest run start side by side
// and remove the same earlier files: what another one removed first is gone, as wanted.
// A walk that finds an entry gone under it stops with "not found" while the rest is still there: it walks again,
// and each walk, its own or another process's, leaves less.
void remove_earlier(const fs::path& path) {
    std::error_code ec;
    for (int walks = 0; walks < 1000; ++walks) {
        fs::remove_all(path, ec);
        if (!ec) return;
        if (ec != std::errc::no_such_file_or_directory) break;
    }
    throw fs::filesystem_error("cannot remove", path, ec);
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
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        std::size_t staging = name.find(".tmp-");
        if (staging != std::string::npos) {
            std::string writer = name.substr(0, staging);
            if (writers.contains(writer) || (!ctest_run && is_report_name(writer))) remove_earlier(entry.path());
            continue;
        }
        if (!is_report_name(name)) continue;
        std::error_code ec;
        fs::file_status status = entry.symlink_status(ec);
        if (ec) continue;  // removed meanwhile
        // A directory of such a name is nobody's report; a link is never ours and is removed, not followed.
        if (fs::is_directory(status)) continue;
        if (ctest_run && fs::is_regular_file(status) && report_of_run(entry.path(), *ctest_run)) continue;
        remove_earlier(entry.path());
    }
    for (const Check& check : registry) {
        fs::path folder = check_artifacts_dir(dir, check.name);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(folder, ec))) continue;
        if (ctest_run && fs::is_directory(fs::symlink_status(folder, ec)) && folder_of_run(folder, *ctest_run))
            continue;
        remove_earlier(folder);
    }
}

}  // namespace suite
