#include "suite/harness/artifacts.h"

#include "platform/env.h"
#include "platform/files.h"
#include "platform/this_process.h"
#include "platform/thread.h"
#include "suite/harness/artifact_runs.h"
#include "suite/harness/options.h"
#include "suite/harness/replay.h"
#include "suite/harness/report_text.h"
#include "tooling/format.h"
#include "tooling/tool_contract.h"
#include "tooling/utf8.h"

#include <algorithm>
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

// The file that holds run `number`'s `stream` ("stdout", "stderr") as written.
std::string run_file(std::size_t number, std::string_view stream) { return tooling::fill("run-{}.{}", number, stream); }

// One stream as text, cut at `cap`; with a plan, where its bytes as written are (`kept` of them, in `file`).
std::string stream_section(std::string_view name, const std::string& bytes,
                           const std::optional<platform::StreamCut>& cut, std::size_t cap, const std::string& file,
                           const std::optional<std::size_t>& kept) {
    if (bytes.empty()) return tooling::fill("{}: empty\n", name);
    std::string written;
    if (cut) {
        // Past the capture bound, what follows is the head and the tail the suite kept, joined.
        written = tooling::fill(
            "(the tool wrote {} bytes; the suite kept the first {} and the last {}: the {} between "
            "them are left out)\n",
            bytes.size() + cut->left_out, cut->at, bytes.size() - cut->at, cut->left_out);
    }
    std::string_view shown = std::string_view(bytes).substr(0, cap);
    bool valid = tooling::is_valid_utf8(bytes);
    std::string section = tooling::fill("{} ({} bytes{}):\n", name, bytes.size(),
                                        valid ? "" : ", not valid UTF-8: each invalid sequence shown as U+FFFD");
    section += written;
    section += tooling::decode_utf8_lossy(shown);
    if (section.back() != '\n') section += "\n(no line end at the end)\n";
    if (shown.size() < bytes.size())
        section += tooling::fill("(... {} more bytes not shown here)\n", bytes.size() - shown.size());
    section += tooling::fill("(end of {})\n", name);
    if (!kept) return section;
    if (*kept == bytes.size()) section += tooling::fill("(as written, every byte: {})\n", file);
    else if (*kept > 0)
        section += tooling::fill("(as written: the first {} bytes in {}; the other {} are left out, past the cap)\n",
                                 *kept, file, bytes.size() - *kept);
    else section += tooling::fill("(as written: left out, past the cap)\n");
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
    if (std::optional<std::string> rest = below_home(value, home))
        return std::string(home_ref) + (rest->empty() ? "" : quote(*rest));
    return quote(value);
}

// What repro.cmd can hold: ASCII without line breaks. cmd.exe reads a script in the console's code page, which
// varies from machine to machine (and is no code page at all without a console), so any other byte would reach
// the tool as some other text.
bool cmd_can_carry(std::string_view word) {
    for (char c : word)
        if (c == '\r' || c == '\n' || c == '\0' || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string cmd_percent(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%') out += "%%";
        else out.push_back(c);
    }
    return out;
}

}  // namespace

std::optional<std::string> prepare_artifacts_dir(const fs::path& dir) {
    std::error_code ec;
    platform::make_directories(dir, ec);
    if (ec) {
        return tooling::fill("{} is `{}`, a directory that cannot be created: {}", env_artifacts,
                             platform::path_to_utf8(dir), ec.message());
    }
    fs::path probe = dir / ".native_mivo_probe";
    try {
        write_file_atomically(probe, "");
    } catch (const fs::filesystem_error& e) {
        return tooling::fill("{} is `{}`, a directory where files cannot be written: {}", env_artifacts,
                             platform::path_to_utf8(dir), e.code().message());
    }
    platform::remove_tree(probe, ec);
    return std::nullopt;
}

void write_file_atomically(const fs::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    fs::path temporary = path;
    temporary += tooling::fill(".tmp-{}-{}", platform::current_thread_id(), counter.fetch_add(1));
    try {
        write_plain(temporary, text);
        std::error_code ec;
        platform::rename_path(temporary, path, ec);
        if (ec) throw fs::filesystem_error("cannot rename", temporary, path, ec);
    } catch (...) {
        std::error_code ignored;
        platform::remove_tree(temporary, ignored);
        platform::remove_tree(path, ignored);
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

namespace {

std::uintmax_t home_size(const tooling::HomeSnapshot& home) {
    std::uintmax_t size = 0;
    for (const tooling::HomeEntry& entry : home.entries) size += entry.bytes.size();
    return size;
}

bool same_home(const tooling::HomeSnapshot& a, const tooling::HomeSnapshot& b) {
    if (a.entries.size() != b.entries.size() || a.left_out != b.left_out) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const tooling::HomeEntry& x = a.entries[i];
        const tooling::HomeEntry& y = b.entries[i];
        if (x.relative != y.relative || x.kind != y.kind || x.permissions != y.permissions || x.bytes != y.bytes)
            return false;
    }
    return true;
}

std::string mib_text(std::size_t bytes) { return tooling::fill("{} MiB", bytes >> 20); }

// How many runs, from the first, a replay of the judged run makes: those up to it, and for a poll also those the
// check started while the poll ran, since the poll waited for them.
std::size_t replayed_runs(const tooling::CheckRecords& records, std::size_t judged) {
    const RunRecord& poll = records.runs[judged];
    std::size_t count = judged + 1;
    if (poll.kind != "poll") return count;
    bool ended = poll.ending != RunRecord::Ending::running;
    while (count < records.runs.size() && (!ended || records.runs[count].started < poll.started + poll.duration))
        ++count;
    return count;
}

}  // namespace

ArtifactsPlan plan_artifacts(const tooling::CheckRecords& records, std::size_t cap, std::size_t reserved) {
    ArtifactsPlan plan;
    plan.runs.resize(records.runs.size());
    plan.judged = records.judged_run();
    std::size_t left = cap > reserved ? cap - reserved : 0;
    auto take = [&](std::uintmax_t size) {
        if (size > left) return false;
        left -= static_cast<std::size_t>(size);
        return true;
    };
    auto leave_out = [&](std::string what, std::uintmax_t size) {
        plan.left_out.push_back(tooling::fill("{}: {} bytes", what, size));
    };
    if (plan.judged) {
        std::size_t judged = *plan.judged;
        plan.replayed = replayed_runs(records, judged);
        // What the reproducer needs comes first: the inputs of its runs, then the home it starts from.
        for (std::size_t i = 0; i < plan.replayed; ++i) {
            const RunRecord& run = records.runs[i];
            if (!run.stdin_bytes) continue;
            std::string file = i == judged ? "stdin" : tooling::fill("run-{}.stdin", i + 1);
            if (take(run.stdin_bytes->size())) plan.runs[i].stdin_kept = true;
            else leave_out(file, run.stdin_bytes->size());
        }
        const tooling::HomeSnapshot& first = records.runs.front().home_before;
        const tooling::HomeSnapshot& before = records.runs[judged].home_before;
        plan.home_before_first_run = judged != 0 && !same_home(first, before);
        if (plan.home_before_first_run) {
            plan.replay_home_kept = take(home_size(first));
            if (!plan.replay_home_kept) {
                plan.home_before_first_run = false;
                leave_out("home_before_first_run/", home_size(first));
            }
        }
        plan.home_before_run_kept = take(home_size(before));
        if (!plan.home_before_run_kept) leave_out("home_before_run/", home_size(before));
        if (judged == 0 || !plan.home_before_first_run) plan.replay_home_kept = plan.home_before_run_kept;
    }
    if (records.home_at_failure) {
        plan.home_kept = take(home_size(*records.home_at_failure));
        if (!plan.home_kept) leave_out("home/", home_size(*records.home_at_failure));
    }
    // Then the streams as written: the judged run's first, then the others in order.
    std::vector<std::size_t> order;
    if (plan.judged) order.push_back(*plan.judged);
    for (std::size_t i = 0; i < records.runs.size(); ++i)
        if (!plan.judged || i != *plan.judged) order.push_back(i);
    for (std::size_t i : order) {
        auto keep = [&](const tooling::SharedBytes& stream, std::size_t& kept, std::string_view name) {
            std::size_t size = tooling::bytes_of(stream).size();
            kept = std::min(size, left);
            left -= kept;
            if (kept < size)
                leave_out(tooling::fill("{} of {}", kept == 0 ? "all" : "the end", run_file(i + 1, name)), size - kept);
        };
        keep(records.runs[i].out, plan.runs[i].out_kept, "stdout");
        keep(records.runs[i].err, plan.runs[i].err_kept, "stderr");
    }
    return plan;
}

std::string transcript_text(std::string_view check_name, const tooling::CheckRecords& records,
                            const FailureNote& failure, std::size_t stream_cap, const ArtifactsPlan* plan) {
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
        if (run.started >= records.check_started)
            text += tooling::fill("started: {}s after the check started\n",
                                  seconds_text(run.started - records.check_started, 3));
        const char* how = "ended";
        switch (run.ending) {
        case RunRecord::Ending::exited: how = "ended"; break;
        case RunRecord::Ending::running: how = "not waited for"; break;
        case RunRecord::Ending::timed_out: how = "ended by the suite"; break;
        case RunRecord::Ending::not_started: how = "could not start"; break;
        case RunRecord::Ending::read_failed: how = "could not be followed"; break;
        }
        text += tooling::fill("{}: {}\n", how, run.how_it_ended);
        if (run.tool_itself_ended)
            text += tooling::fill("the tool itself had ended: {}; something it started kept its output open\n",
                                  *run.tool_itself_ended);
        if (run.ending != RunRecord::Ending::running)
            text += tooling::fill("duration: {}s\n", seconds_text(run.duration, 3));
        std::optional<std::size_t> out_kept, err_kept;
        if (plan && number <= plan->runs.size()) {
            out_kept = plan->runs[number - 1].out_kept;
            err_kept = plan->runs[number - 1].err_kept;
        }
        text += stream_section("stdout", tooling::bytes_of(run.out), run.out_cut, stream_cap,
                               run_file(number, "stdout"), out_kept);
        text += stream_section("stderr", tooling::bytes_of(run.err), run.err_cut, stream_cap,
                               run_file(number, "stderr"), err_kept);
    }
    text += "\n== failure ==\n";
    std::optional<std::size_t> judged = records.judged_run();
    if (!judged) text += "the check failed before any tool run:\n";
    else if (*judged + 1 == records.runs.size())
        text += tooling::fill("the expectation that failed came after run {}:\n", records.runs.size());
    else
        text += tooling::fill("the expectation that failed came after run {} and judged run {}:\n", records.runs.size(),
                              *judged + 1);
    // A message that quotes a flood is cut like the streams: the console's report has it whole.
    std::size_t shown = tooling::character_boundary(failure.message, stream_cap);
    text.append(failure.message.substr(0, shown));
    if (!text.ends_with('\n')) text += "\n";
    if (shown < failure.message.size())
        text += tooling::fill("(... {} more bytes of the message not shown here; the report has it whole)\n",
                              failure.message.size() - shown);
    text += tooling::fill("at {}\n", failure.location);
    if (records.home_at_failure) {
        text += "home when the check failed (in home/):\n" + home_listing(*records.home_at_failure);
    }
    if (plan && plan->judged) {
        text += tooling::fill("the reproducer replays run{} {}, from {}/\n", plan->replayed == 1 ? "" : "s",
                              plan->replayed == 1 ? std::string("1") : tooling::fill("1 to {}", plan->replayed),
                              plan->home_before_first_run ? "home_before_first_run" : "home_before_run");
    }
    if (plan && !plan->left_out.empty()) {
        text += tooling::fill(
            "\n== left out ==\nthis folder holds at most {} (homes, streams, inputs and this "
            "transcript together); left out:\n",
            mib_text(check_artifacts_cap));
        for (const std::string& item : plan->left_out) text += tooling::fill("  {}\n", item);
    }
    return text;
}

ArtifactsPlan plan_check_artifacts(std::string_view check_name, const tooling::CheckRecords& records,
                                   const FailureNote& failure) {
    // The transcript's own size is set aside first (with room for the list of what is left out), then the rest
    // of the cap goes to what the reproducer needs, the homes and the streams as written.
    ArtifactsPlan whole = plan_artifacts(records, std::string::npos, 0);
    std::size_t reserved =
        transcript_text(check_name, records, failure, transcript_stream_cap, &whole).size() + (std::size_t{64} << 10);
    return plan_artifacts(records, check_artifacts_cap, reserved);
}

Replay replay_of(const tooling::CheckRecords& records, const ArtifactsPlan& plan) {
    Replay replay;
    replay.timeout_seconds = records.timeout_seconds;
    replay.start_home = plan.home_before_first_run ? "home_before_first_run" : "home_before_run";
    if (!plan.judged) return replay;
    replay.judged = *plan.judged;
    replay.start_snapshot =
        plan.home_before_first_run ? &records.runs.front().home_before : &records.runs[*plan.judged].home_before;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    for (std::size_t i = 0; i < plan.replayed && i < records.runs.size(); ++i) {
        const RunRecord& run = records.runs[i];
        ReplayRun step;
        step.number = i + 1;
        step.run = &run;
        if (run.stdin_bytes) step.stdin_file = i == *plan.judged ? "stdin" : tooling::fill("run-{}.stdin", i + 1);
        if (i > 0) {
            // A run waited for was over before the next began: the pause is what lay between them.
            const RunRecord& previous = records.runs[i - 1];
            auto from = previous.started + (previous.kind == "poll" ? std::chrono::nanoseconds(0) : previous.duration);
            if (run.started > from) step.pause_before = duration_cast<milliseconds>(run.started - from);
        }
        replay.runs.push_back(step);
    }
    // A judged poll the check never saw end ran until the check failed: after the replay's last run, as long.
    const RunRecord& judged = records.runs[*plan.judged];
    if (judged.kind == "poll" && judged.ending == RunRecord::Ending::running && records.check_ended) {
        const RunRecord& last = *replay.runs.back().run;
        auto from = std::max(judged.started,
                             last.started + (last.kind == "poll" ? std::chrono::nanoseconds(0) : last.duration));
        replay.runs[replay.judged].ended_after =
            duration_cast<milliseconds>(std::max(*records.check_ended, from) - from);
    }
    return replay;
}

namespace {

// A repro script's opening lines, in the script's own comment word, directory separator and line end.
std::string repro_heading(const Replay& replay, std::string_view check_name, std::string_view comment,
                          std::string_view separator, std::string_view eol) {
    std::size_t judged = replay.runs.empty() ? 1 : replay.runs[replay.judged].number;
    std::string runs =
        replay.runs.size() <= 1 ? tooling::fill("run {}", judged) : tooling::fill("runs 1 to {}", replay.runs.size());
    return tooling::fill(
        "{} Replays {} of the failed check {}, run {} being the one its failed expectation judged:{}"
        "{} a fresh home made from {}{} (the home as the first of them found it), the same variables,{}"
        "{} inputs and pauses, the same tool. Ends with run {}'s exit status, or with 124 past the check's{}"
        "{} bound of {} s (0: none); the home is removed.{}",
        comment, runs, check_artifacts_dir("", check_name).string(), judged, eol, comment, replay.start_home, separator,
        eol, comment, judged, eol, comment, replay.timeout_seconds, eol);
}

std::string pause_seconds(std::chrono::milliseconds pause) {
    auto ms = pause.count();
    return tooling::fill("{}.{}{}{}", ms / 1000, (ms / 100) % 10, (ms / 10) % 10, ms % 10);
}

}  // namespace

std::optional<std::string> below_home(const std::string& value, const fs::path& home) {
    std::string root = home.string();
    if (root.empty() || !value.starts_with(root)) return std::nullopt;
    if (value.size() != root.size() && value[root.size()] != '/' && value[root.size()] != '\\') return std::nullopt;
    return value.substr(root.size());
}

Replay replay_of_run(const RunRecord& run) {
    Replay replay;
    replay.start_snapshot = &run.home_before;
    ReplayRun step;
    step.number = 1;
    step.run = &run;
    if (run.stdin_bytes) step.stdin_file = "stdin";
    replay.runs.push_back(step);
    replay.timeout_seconds = tooling::default_timeout_seconds;
    return replay;
}

namespace {

// One run in sh: a subshell that sets and removes the run's variables and becomes the tool, so that `$!` of a
// background one is the tool itself.
std::string sh_run(const ReplayRun& step) {
    const RunRecord& run = *step.run;
    std::string line = "(";
    std::string notes;
    for (const platform::EnvChange& change : run.environment) {
        if (!plain_variable_name(change.name)) {
            // Never the name itself: a comment that held a line break would end early.
            notes += tooling::fill("# the suite also {} a variable sh cannot name (see transcript.txt)\n",
                                   change.value ? "set" : "removed");
            continue;
        }
        if (!change.value) line += tooling::fill("unset {}; ", change.name);
        else
            line += tooling::fill("export {}={}; ", change.name,
                                  home_relative(*change.value, run.home, "\"$home\"", sh_word));
    }
    std::string input = "</dev/null";
    if (!step.stdin_file.empty()) input = "<\"$here/" + step.stdin_file + "\"";
    if (run.stdin_inherited) notes += "# the run read the suite's own input; here it reads none\n";
    return notes + line + "exec " + command_line_text(run) + " " + input + ")";
}

}  // namespace

std::string repro_sh(const Replay& replay, std::string_view check_name) {
    std::string script = "#!/bin/sh\n" + repro_heading(replay, check_name, "#", "/", "\n");
    // The replay itself runs as a second instance of this script, so that `timeout` can bound it whole.
    script += "if [ \"$#\" -eq 4 ] && [ \"$1\" = --replay ]; then\n  here=$2 home=$3 mark=$4\n  polls=\n";
    std::string finish;
    for (std::size_t i = 0; i < replay.runs.size(); ++i) {
        const ReplayRun& step = replay.runs[i];
        bool judged = i == replay.judged;
        bool background = step.run->kind == "poll";
        if (step.pause_before.count() >= 10) script += tooling::fill("  sleep {}\n", pause_seconds(step.pause_before));
        script += tooling::fill("  # run {}{}\n", step.number, judged ? ", the judged one" : "");
        std::string run = sh_run(step);
        // The other runs' output is in the transcript; only the judged run's is shown.
        if (!judged) run += " >/dev/null 2>&1";
        if (background && judged) {
            script += run + " &\n  judged=$!\n";
        } else if (background) {
            script += run + " &\n  polls=\"$polls $!\"\n";
        } else {
            script += run + "\n";
            if (judged) script += "  status=$?\n";
        }
    }
    if (!replay.runs.empty() && replay.runs[replay.judged].run->kind == "poll") {
        const ReplayRun& step = replay.runs[replay.judged];
        if (step.ended_after) {
            script += tooling::fill(
                "  sleep {}\n  echo 'repro.sh: run {} was still running when the check failed; ended here as the "
                "check ended it' >&2\n  kill \"$judged\" 2>/dev/null\n",
                pause_seconds(*step.ended_after), step.number);
        }
        script += "  wait \"$judged\"\n  status=$?\n";
    }
    script +=
        "  for poll in $polls; do kill \"$poll\" 2>/dev/null; done\n  echo done >\"$mark\"\n  exit \"$status\"\nfi\n";
    script += tooling::fill(
        "here=$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd -P) || exit 125\n"
        "home=$(mktemp -d \"${TMPDIR:-/tmp}/native_mivo_repro.XXXXXX\") || exit 125\n"
        "mark=$(mktemp \"${TMPDIR:-/tmp}/native_mivo_repro.XXXXXX\") || { rm -rf -- \"$home\"; exit 125; }\n"
        "trap 'rm -rf -- \"$home\" \"$mark\"' EXIT\n"
        "trap 'exit 130' INT TERM HUP\n"
        "cp -R -- \"$here/{}/.\" \"$home/\" || exit 125\n"
        "limit={}\n"
        "if [ \"$limit\" -gt 0 ] && command -v timeout >/dev/null 2>&1; then\n"
        "  timeout -k 2 \"$limit\" /bin/sh \"$0\" --replay \"$here\" \"$home\" \"$mark\"\n"
        "  status=$?\n"
        "  if [ ! -s \"$mark\" ]; then\n"
        "    echo \"repro.sh: the replay went past the check's bound of $limit s (NATIVE_MIVO_TIMEOUT) and was "
        "ended\" >&2\n"
        "    exit 124\n"
        "  fi\n"
        "else\n"
        "  [ \"$limit\" -gt 0 ] && echo \"repro.sh: no timeout command here; the replay is not bounded\" >&2\n"
        "  /bin/sh \"$0\" --replay \"$here\" \"$home\" \"$mark\"\n"
        "  status=$?\n"
        "fi\n"
        "exit \"$status\"\n",
        replay.start_home, replay.timeout_seconds);
    return script;
}

std::string repro_sh(const RunRecord& run, std::string_view check_name) {
    return repro_sh(replay_of_run(run), check_name);
}

std::string repro_cmd(const RunRecord& run, std::string_view check_name, std::string_view replayer) {
    return repro_cmd(replay_of_run(run), check_name, replayer);
}

namespace {

// Sets `variable` to the absolute `path` of an existing file. Parts outside ASCII (and the characters cmd would
// split an unquoted word at) are found through the file system instead, each as a '?' wildcard that must match
// exactly one entry, so that the script stays ASCII; nullopt when the path cannot be written so.
std::optional<std::string> cmd_find_path(std::string_view variable, std::string_view path) {
    if (cmd_can_carry(path)) return tooling::fill("set \"{}={}\"\r\n", variable, cmd_percent(path));
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // Only a drive path's parts below its root (C:\...) are searched for.
    if (parts.size() < 2 || parts[0].size() != 2 || parts[0][1] != ':' || !cmd_can_carry(parts[0])) return std::nullopt;
    std::string text = tooling::fill("set \"{}={}\"\r\n", variable, parts[0]);
    std::string plain = std::string(parts[0]);  // the part of the path written as it is, ASCII
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (cmd_can_carry(part) && part.find_first_of(" ,;=()&|<>^%!'`*?\t") == std::string_view::npos) {
            text += tooling::fill("set \"{}=%{}%\\{}\"\r\n", variable, variable, part);
            continue;
        }
        std::string pattern;
        for (std::size_t at = 0; at < part.size();) {
            unsigned char c = static_cast<unsigned char>(part[at]);
            std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            bool as_is = c < 0x80 &&
                         std::string_view(" ,;=()&|<>^%!'`*?\t\"").find(static_cast<char>(c)) == std::string_view::npos;
            pattern += as_is ? std::string(1, static_cast<char>(c)) : std::string(length >= 4 ? "??" : "?");
            at += length;
        }
        // From inside the part's parent, unquoted, as Wine's cmd matches no quoted pattern (and the parent's
        // path may hold blanks); its pushd sets no status, so the parent is seen to be there first. Each match
        // counted; one, and only one, is the part.
        text += tooling::fill(
            "if not exist \"%{}%\\\" goto no_program\r\npushd \"%{}%\\\"\r\nset found=0\r\n"
            "for {}%%P in ({}) do set \"{}=%%~fP\" & set /a found+=1 >nul\r\npopd\r\n"
            "if not \"%found%\"==\"1\" goto no_program\r\n",
            variable, variable, i + 1 < parts.size() ? "/d " : "", pattern, variable);
    }
    return text;
}

}  // namespace

std::string repro_cmd(const Replay& replay, std::string_view check_name, std::string_view replayer) {
    // ASCII from end to end, as cmd.exe reads a script in the console's code page, which differs between
    // machines: the script's own path comes from cmd's variables, which hold any text, and the program's is
    // found through the file system.
    std::string script = "@echo off\r\n" + repro_heading(replay, check_name, "rem", "\\", "\r\n");
    script +=
        "rem The replay itself is made by the suite's program, from repro.plan beside this script: it takes paths\r\n"
        "rem of any length and text in any script, and ends the runs and removes the home however the replay ends.\r\n"
        "setlocal DisableDelayedExpansion\r\n";
    // cmd.exe takes the extended-length form (\\?\C:\...) of no path: a program started so is named plainly.
    std::string program(replayer);
    if (program.starts_with("\\\\?\\") && program.size() > 5 && program[5] == ':') program.erase(0, 4);
    std::optional<std::string> find = cmd_find_path("replayer", program);
    if (!find) {
        return script +
               "echo repro.cmd: the path of the suite's program cannot be written in cmd.exe's terms: run that "
               "program with NATIVE_MIVO_REPLAY set to this folder instead 1>&2\r\n"
               "exit /b 125\r\n";
    }
    script += *find + "if not exist \"%replayer%\" goto no_program\r\n";
    // The program is handed this script's own path. cmd.exe expands none past 260 characters, and says so on
    // standard error, which is the judged run's: it is expanded where that goes nowhere, and where it comes out
    // empty, the name the script was started by is handed over as it is, for the program to make absolute.
    script +=
        "set \"NATIVE_MIVO_REPLAY=\"\r\n"
        "call :own_path 2>nul\r\n"
        "if not defined NATIVE_MIVO_REPLAY set \"NATIVE_MIVO_REPLAY=%0\"\r\n"
        // The lookup's variables are cleared before the program starts, on the line that names it: its path was
        // read when the line was.
        "set \"found=\" & set \"replayer=\" & \"%replayer%\"\r\n"
        "exit /b %ERRORLEVEL%\r\n"
        ":own_path\r\n"
        "set \"NATIVE_MIVO_REPLAY=%~f0\"\r\n"
        "exit /b 0\r\n"
        ":no_program\r\n"
        "echo repro.cmd: the suite's program, which makes the replay, is not where it was when the check failed, "
        "or its path matches more than one file: run that program with NATIVE_MIVO_REPLAY set to this folder "
        "1>&2\r\n"
        "exit /b 125\r\n";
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
    // Every step through the platform's own file calls: on Windows they take paths past 260 characters, names
    // outside the ANSI code page and extended-length paths, none of which std::filesystem handles there.
    auto check = [](const std::error_code& ec, const char* what, const fs::path& path) {
        if (ec) throw fs::filesystem_error(what, path, ec);
    };
    std::error_code ec;
    platform::remove_tree(staging, ec);
    try {
        check(ec, "cannot remove", staging);
        platform::make_directories(staging, ec);
        check(ec, "cannot create", staging);
        // The transcript's own size is set aside first (with room for the list of what is left out), then the
        // rest of the cap goes to what the reproducer needs, the homes and the streams as written.
        ArtifactsPlan plan = plan_check_artifacts(check_name, records, failure);
        write_plain(staging / "transcript.txt",
                    transcript_text(check_name, records, failure, transcript_stream_cap, &plan));
        unless_closed();
        for (std::size_t i = 0; i < records.runs.size(); ++i) {
            const RunRecord& run = records.runs[i];
            auto raw = [&](const tooling::SharedBytes& bytes, std::size_t kept, std::string_view name) {
                if (kept > 0)
                    write_plain(staging / run_file(i + 1, name),
                                std::string_view(tooling::bytes_of(bytes)).substr(0, kept));
            };
            raw(run.out, plan.runs[i].out_kept, "stdout");
            raw(run.err, plan.runs[i].err_kept, "stderr");
            if (plan.runs[i].stdin_kept && run.stdin_bytes)
                write_plain(staging / (plan.judged == i ? std::string("stdin") : tooling::fill("run-{}.stdin", i + 1)),
                            *run.stdin_bytes);
            unless_closed();
        }
        if (records.home_at_failure && plan.home_kept)
            tooling::restore_home(*records.home_at_failure, staging / "home");
        unless_closed();
        if (plan.judged) {
            const RunRecord& judged = records.runs[*plan.judged];
            if (plan.home_before_run_kept) tooling::restore_home(judged.home_before, staging / "home_before_run");
            if (plan.home_before_first_run)
                tooling::restore_home(records.runs.front().home_before, staging / "home_before_first_run");
            unless_closed();
            Replay replay = replay_of(records, plan);
            write_plain(staging / "repro.sh", repro_sh(replay, check_name));
            platform::set_permissions(staging / "repro.sh", 0755, ec);
            check(ec, "cannot make executable", staging / "repro.sh");
            if (fs::path::preferred_separator == '\\') {
                // cmd.exe hands the replay to this very program, by the path it has now.
                std::string program = platform::executable_path(ec);
                write_plain(staging / replay_plan_file, replay_plan(replay, check_name));
                write_plain(staging / "repro.cmd", repro_cmd(replay, check_name, ec ? "" : program));
            }
        }
        if (ctest_run) write_plain(staging / ctest_run_marker, *ctest_run);
        unless_closed();
        platform::remove_tree(own, ec);  // an earlier run's; a link there is removed, never followed
        check(ec, "cannot remove", own);
        platform::rename_path(staging, own, ec);
        check(ec, "cannot rename", staging);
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
    platform::remove_tree(check_artifacts_dir(dir, check_name), ignored);
}

}  // namespace suite
