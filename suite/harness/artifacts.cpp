#include "suite/harness/artifacts.h"

#include "platform/env.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "suite/harness/artifact_runs.h"
#include "suite/harness/options.h"
#include "suite/harness/report_text.h"
#include "tooling/format.h"
#include "tooling/tool_contract.h"
#include "tooling/utf8.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace suite {

namespace fs = std::filesystem;
using tooling::RunRecord;

namespace {

std::string escaped_bytes(std::string_view bytes) {
    // Text stays readable; whatever is not (controls, bytes of invalid UTF-8) shows as an escape.
    bool text = tooling::is_valid_utf8(bytes);
    std::string out;
    for (unsigned char c : bytes) {
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 0x20 || c == 0x7f || (c >= 0x80 && !text))
                out += tooling::fill("\\x{}{}", "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]);
            else out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// One word for sh: single-quoted, so that nothing in it is ever expanded or split.
std::string sh_word(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

bool plain_variable_name(std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string command_line_text(const RunRecord& run) {
    std::string line = sh_word(run.program);
    for (const std::string& arg : run.arguments) line += " " + sh_word(arg);
    return line;
}

std::string stream_section(std::string_view name, const std::string& bytes, std::size_t cap) {
    if (bytes.empty()) return tooling::fill("{}: empty\n", name);
    std::string_view shown = std::string_view(bytes).substr(0, cap);
    bool valid = tooling::is_valid_utf8(bytes);
    std::string section = tooling::fill("{} ({} bytes{}):\n", name, bytes.size(),
                                        valid ? "" : ", not valid UTF-8: each invalid sequence shown as U+FFFD");
    section += tooling::decode_utf8_lossy(shown);
    if (section.back() != '\n') section += "\n(no line end at the end)\n";
    if (shown.size() < bytes.size())
        section += tooling::fill("(... {} more bytes, in transcript.txt)\n", bytes.size() - shown.size());
    section += tooling::fill("(end of {})\n", name);
    return section;
}

// What a home entry is, after its path: kept entries by their contents, the others by their kind alone.
std::string home_entry_text(const tooling::HomeEntry& entry) {
    using Kind = tooling::HomeEntry::Kind;
    switch (entry.kind) {
    case Kind::directory: return "/";
    case Kind::file: return tooling::fill(" ({} bytes)", entry.bytes.size());
    case Kind::symbolic_link: return " (a symbolic link)";
    case Kind::fifo: return " (a FIFO)";
    case Kind::socket: return " (a socket)";
    case Kind::device: return " (a device)";
    case Kind::other: break;
    }
    return " (neither a file nor a directory)";
}

std::string home_listing(const tooling::HomeSnapshot& home) {
    std::string text;
    for (const tooling::HomeEntry& entry : home.entries)
        text += tooling::fill("  {}{}\n", entry.relative, home_entry_text(entry));
    for (const std::string& left : home.left_out) text += tooling::fill("  left out: {}\n", left);
    return text;
}

// The OS's own reason when it fails (a full disk, a file past the size limit, a directory gone), not the
// stream library's "Input/output error".
void write_plain(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    platform::write_file(path, bytes, ec);
    if (ec) throw fs::filesystem_error("cannot write", path, ec);
}

struct WriteErrors {
    std::mutex mutex;
    std::vector<std::string> lines;
};
// Never destroyed: an interruption may come while the process is exiting.
WriteErrors& write_errors() {
    static WriteErrors* errors = new WriteErrors;
    return *errors;
}

struct StagingBoard {
    std::mutex mutex;
    std::condition_variable left;
    std::size_t active = 0;
    std::atomic<bool> closed{false};
};
StagingBoard& staging_board() {
    static StagingBoard* board = new StagingBoard;
    return *board;
}

// One staging folder being laid out, counted on the board while it is.
class StagingTicket {
public:
    // False when the board is closed: no folder may be started.
    bool take() {
        std::lock_guard lock(staging_board().mutex);
        if (staging_board().closed.load()) return false;
        ++staging_board().active;
        held_ = true;
        return true;
    }
    ~StagingTicket() {
        if (!held_) return;
        std::lock_guard lock(staging_board().mutex);
        --staging_board().active;
        staging_board().left.notify_all();
    }

private:
    bool held_ = false;
};

// Thrown inside a staging folder's writing when the run ends meanwhile: the folder is given up.
struct StagingClosed {};

void unless_closed() {
    if (staging_board().closed.load()) throw StagingClosed{};
}

// The value of a variable the suite set, with the home's path, where it starts the value, left to the script
// (`home` spelled in the script's own language) and the rest quoted by `quote`.
template <typename Quote>
std::string home_relative(const std::string& value, const fs::path& home, std::string_view home_ref, Quote quote) {
    std::string root = home.string();
    auto below = [&] { return value.size() == root.size() || value[root.size()] == '/' || value[root.size()] == '\\'; };
    if (!root.empty() && value.starts_with(root) && below()) {
        std::string rest = value.substr(root.size());
        return std::string(home_ref) + (rest.empty() ? "" : quote(rest));
    }
    return quote(value);
}

// cmd.exe: a word as the tool's C runtime splits its command line, then every character cmd would act on
// escaped with a caret, so that it reaches the tool unchanged whatever it holds.
std::string cmd_word(std::string_view word) {
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, '\\');
    quoted.push_back('"');
    std::string out;
    for (char c : quoted) {
        if (c == '%') out += "%%";
        else if (std::string_view("()!^\"<>&|").find(c) != std::string_view::npos) out += std::string("^") + c;
        else out.push_back(c);
    }
    return out;
}

bool cmd_can_carry(std::string_view word) { return word.find_first_of("\r\n") == std::string_view::npos; }

std::string cmd_percent(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

// A repro script's opening lines, in the script's own comment word, directory separator and line end.
std::string repro_heading(std::string_view check_name, std::string_view comment, std::string_view separator,
                          std::string_view eol) {
    return tooling::fill(
        "{} Re-runs the last tool run of the failed check {}: a fresh home made from{}"
        "{} home_before_run{} (the home as that run found it), the same variables, the same{}"
        "{} input, the same tool. Ends with the tool's exit status; the home is removed.{}",
        comment, check_artifacts_dir("", check_name).string(), eol, comment, separator, eol, comment, eol);
}

}  // namespace

std::optional<std::string> prepare_artifacts_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) {
        return tooling::fill("{} is `{}`, a directory that cannot be created: {}", env_artifacts, dir.string(),
                             ec ? ec.message() : std::string("something else is there"));
    }
    fs::path probe = dir / ".native_mivo_probe";
    try {
        write_file_atomically(probe, "");
    } catch (const fs::filesystem_error& e) {
        return tooling::fill("{} is `{}`, a directory where files cannot be written: {}", env_artifacts, dir.string(),
                             e.code().message());
    }
    fs::remove(probe, ec);
    return std::nullopt;
}

void write_file_atomically(const fs::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path temporary = path;
    temporary += tooling::fill(".tmp-{}-{}", platform::current_thread_id(), counter.fetch_add(1));
    try {
        write_plain(temporary, text);
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        fs::remove(path, ignored);
        throw;
    }
}

void note_write_error(std::string line) {
    std::lock_guard lock(write_errors().mutex);
    write_errors().lines.push_back(std::move(line));
}

std::vector<std::string> take_write_errors() {
    std::lock_guard lock(write_errors().mutex);
    return std::exchange(write_errors().lines, {});
}

void open_staging() noexcept { staging_board().closed.store(false); }

void close_staging(std::chrono::milliseconds patience) noexcept {
    std::unique_lock lock(staging_board().mutex);
    staging_board().closed.store(true);
    // Writers see the board closed between their files and remove their folders; one stuck on a slow disk is
    // not waited for past the patience, and a later run removes what it leaves.
    staging_board().left.wait_for(lock, patience, [] { return staging_board().active == 0; });
}

fs::path check_artifacts_dir(const fs::path& dir, std::string_view check_name) {
    std::string name;
    for (char c : check_name) {
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        name.push_back(safe ? c : '_');
    }
    if (name.empty()) name = "_";
    return dir / name;
}

std::string transcript_text(std::string_view check_name, const tooling::CheckRecords& records,
                            const FailureNote& failure, std::size_t stream_cap) {
    std::string text = tooling::fill("check {}: {} tool {}\ntool: {}\n", check_name, records.runs.size(),
                                     records.runs.size() == 1 ? "run" : "runs", tooling::tool_path);
    std::size_t number = 0;
    for (const RunRecord& run : records.runs) {
        ++number;
        text += tooling::fill("\n== run {} of {}{} ==\n", number, records.runs.size(),
                              run.kind == "poll" ? " (a background poll)" : "");
        text += tooling::fill("command line: {}\n", command_line_text(run));
        for (const platform::EnvChange& change : run.environment) {
            if (change.value) text += tooling::fill("set: {}={}\n", change.name, sh_word(*change.value));
            else text += tooling::fill("removed: {}\n", change.name);
        }
        if (run.stdin_inherited) text += "stdin: the suite's own standard input\n";
        else if (!run.stdin_bytes) text += "stdin: none (closed at once)\n";
        else
            text +=
                tooling::fill("stdin ({} bytes): \"{}\"\n", run.stdin_bytes->size(), escaped_bytes(*run.stdin_bytes));
        text += tooling::fill("home before the run: {}\n{}", run.home.string(), home_listing(run.home_before));
        const char* how = "ended";
        switch (run.ending) {
        case RunRecord::Ending::exited: how = "ended"; break;
        case RunRecord::Ending::running: how = "not waited for"; break;
        case RunRecord::Ending::timed_out: how = "ended by the suite"; break;
        case RunRecord::Ending::over_limit: how = "ended by the suite"; break;
        case RunRecord::Ending::not_started: how = "could not start"; break;
        case RunRecord::Ending::read_failed: how = "could not be followed"; break;
        }
        text += tooling::fill("{}: {}\n", how, run.how_it_ended);
        if (run.ending != RunRecord::Ending::running)
            text += tooling::fill("duration: {}s\n", seconds_text(run.duration, 3));
        text += stream_section("stdout", run.out, stream_cap);
        text += stream_section("stderr", run.err, stream_cap);
    }
    text += "\n== failure ==\n";
    if (records.runs.empty()) text += "the check failed before any tool run:\n";
    else text += tooling::fill("the expectation that failed came after run {}:\n", records.runs.size());
    text += failure.message;
    if (!failure.message.ends_with('\n')) text += "\n";
    text += tooling::fill("at {}\n", failure.location);
    if (records.home_at_failure) {
        text += "home when the check failed (in home/):\n" + home_listing(*records.home_at_failure);
    }
    return text;
}

std::string repro_sh(const RunRecord& run, std::string_view check_name) {
    std::string script = "#!/bin/sh\n" + repro_heading(check_name, "#", "/", "\n");
    script +=
        "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd -P) || exit 125\n"
        "home=$(mktemp -d \"${TMPDIR:-/tmp}/native_mivo_repro.XXXXXX\") || exit 125\n"
        "trap 'rm -rf -- \"$home\"' EXIT\n"
        "trap 'exit 130' INT TERM HUP\n"
        "cp -R -- \"$here/home_before_run/.\" \"$home/\" || exit 125\n";
    std::string assignments;
    for (const platform::EnvChange& change : run.environment) {
        if (!plain_variable_name(change.name)) {
            // Never the name itself: a comment that held a line break would end early.
            script += tooling::fill("# the suite also {} a variable sh cannot name (see transcript.txt)\n",
                                    change.value ? "set" : "removed");
            continue;
        }
        if (!change.value) {
            script += tooling::fill("unset {}\n", change.name);
            continue;
        }
        assignments +=
            tooling::fill("{}={} ", change.name, home_relative(*change.value, run.home, "\"$home\"", sh_word));
    }
    std::string input = "</dev/null";
    if (run.stdin_bytes) input = "<\"$here/stdin\"";
    if (run.stdin_inherited) script += "# the run read the suite's own input; here it reads none\n";
    script += assignments + command_line_text(run) + " " + input + "\n";
    script += "status=$?\nexit \"$status\"\n";
    return script;
}

std::string repro_cmd(const RunRecord& run, std::string_view check_name) {
    std::string script = "@echo off\r\n" + repro_heading(check_name, "rem", "\\", "\r\n");
    bool carried = cmd_can_carry(run.program);
    for (const std::string& arg : run.arguments) carried = carried && cmd_can_carry(arg);
    if (!carried) {
        script +=
            "echo the failing run's arguments hold line breaks, which cmd.exe cannot pass; use repro.sh 1>&2\r\n"
            "exit /b 125\r\n";
        return script;
    }
    script +=
        "setlocal DisableDelayedExpansion\r\n"
        "set \"here=%~dp0\"\r\n"
        "set tries=0\r\n"
        ":make_home\r\n"
        "set /a tries+=1\r\n"
        "if %tries% gtr 100 exit /b 125\r\n"
        "set \"home=%TEMP%\\native_mivo_repro_%RANDOM%_%tries%\"\r\n"
        "if exist \"%home%\" goto make_home\r\n"
        "mkdir \"%home%\" 2>nul\r\n"
        "if not exist \"%home%\\\" goto make_home\r\n"
        "xcopy /e /i /q /h /k \"%here%home_before_run\" \"%home%\" >nul\r\n"
        "if errorlevel 1 (\r\n"
        "  rmdir /s /q \"%home%\"\r\n"
        "  exit /b 125\r\n"
        ")\r\n";
    for (const platform::EnvChange& change : run.environment) {
        if (!plain_variable_name(change.name) || (change.value && !cmd_can_carry(*change.value)) ||
            (change.value && change.value->find('"') != std::string::npos)) {
            script += "rem the suite also set or removed a variable cmd.exe cannot carry (see transcript.txt)\r\n";
            continue;
        }
        if (!change.value) {
            script += tooling::fill("set {}=\r\n", change.name);
            continue;
        }
        script += tooling::fill("set \"{}={}\"\r\n", change.name,
                                home_relative(*change.value, run.home, "%home%", cmd_percent));
    }
    std::string line = "\"" + cmd_percent(run.program) + "\"";
    for (const std::string& arg : run.arguments) line += " " + cmd_word(arg);
    line += run.stdin_bytes ? " <\"%here%stdin\"" : " <nul";
    script += line + "\r\n";
    script +=
        "set status=%ERRORLEVEL%\r\n"
        "rmdir /s /q \"%home%\"\r\n"
        "exit /b %status%\r\n";
    return script;
}

bool write_check_artifacts(const fs::path& dir, std::string_view check_name, const tooling::CheckRecords& records,
                           const FailureNote& failure, const std::optional<std::string>& ctest_run) {
    StagingTicket ticket;
    if (!ticket.take()) return false;
    fs::path own = check_artifacts_dir(dir, check_name);
    // Laid out beside its place and moved there whole, so that a run ending half-way leaves no half of it.
    fs::path staging = own;
    staging += tooling::fill(".tmp-{}", platform::current_thread_id());
    fs::remove_all(staging);
    try {
        fs::create_directories(staging);
        write_plain(staging / "transcript.txt", transcript_text(check_name, records, failure, std::string::npos));
        unless_closed();
        if (records.home_at_failure) tooling::restore_home(*records.home_at_failure, staging / "home");
        unless_closed();
        if (!records.runs.empty()) {
            const RunRecord& last = records.runs.back();
            tooling::restore_home(last.home_before, staging / "home_before_run");
            unless_closed();
            if (last.stdin_bytes) write_plain(staging / "stdin", *last.stdin_bytes);
            write_plain(staging / "repro.sh", repro_sh(last, check_name));
            fs::permissions(staging / "repro.sh",
                            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add);
            if (fs::path::preferred_separator == '\\') write_plain(staging / "repro.cmd", repro_cmd(last, check_name));
        }
        if (ctest_run) write_plain(staging / ctest_run_marker, *ctest_run);
        unless_closed();
        fs::remove_all(own);  // an earlier run's; a link there is removed, never followed
        fs::rename(staging, own);
    } catch (const StagingClosed&) {
        std::error_code ignored;
        platform::remove_tree(staging, ignored);
        return false;
    } catch (...) {
        std::error_code ignored;
        platform::remove_tree(staging, ignored);
        throw;
    }
    return true;
}

void clear_check_artifacts(const fs::path& dir, std::string_view check_name) noexcept {
    std::error_code ignored;
    fs::remove_all(check_artifacts_dir(dir, check_name), ignored);
}

}  // namespace suite
