#include "suite/harness/replay.h"

#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "platform/this_process.h"
#include "platform/thread.h"
#include "tooling/format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace suite {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The first line of every plan: a plan of another layout is refused rather than half understood.
constexpr std::string_view plan_heading = "native_mivo replay plan 1";

// What a message of the replay starts with: the script the user ran.
constexpr std::string_view says = "repro.cmd: ";

// A field's text on one line: every byte as it is, but for '%', line breaks and the other controls, which are
// written as %HH. In a name, '=' is too, since it ends the name.
std::string escaped(std::string_view text, bool name = false) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '%' || (name && c == '=')) {
            out += tooling::fill("%{}{}", "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        unsigned value = 0;
        if (i + 2 >= text.size()) return std::nullopt;
        auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (error != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

}  // namespace

std::string replay_plan(const Replay& replay, std::string_view check_name) {
    std::string plan = std::string(plan_heading) + "\n";
    plan += tooling::fill("check {}\nbound {}\nstart {}\n", escaped(check_name), replay.timeout_seconds,
                          escaped(replay.start_home));
    // The home's entries as the suite saw them: each file is laid out again only with the size it had.
    if (replay.start_snapshot) {
        for (const tooling::HomeEntry& entry : replay.start_snapshot->entries) {
            using Kind = tooling::HomeEntry::Kind;
            if (entry.kind == Kind::directory) plan += tooling::fill("dir {}\n", escaped(entry.relative));
            else if (entry.kind == Kind::file)
                plan += tooling::fill("file {} {}{}{}{} {}\n", entry.bytes.size(), 0, (entry.permissions >> 6) & 7,
                                      (entry.permissions >> 3) & 7, entry.permissions & 7, escaped(entry.relative));
            // Links, FIFOs and the like are never made again, as in every other copy of a home.
        }
    }
    for (std::size_t i = 0; i < replay.runs.size(); ++i) {
        const ReplayRun& step = replay.runs[i];
        const tooling::RunRecord& run = *step.run;
        plan += tooling::fill("run {}\n", step.number);
        if (run.kind == "poll") plan += "background\n";
        if (i == replay.judged) plan += "judged\n";
        if (step.pause_before.count() > 0) plan += tooling::fill("pause {}\n", step.pause_before.count());
        if (step.ended_after) plan += tooling::fill("ended-after {}\n", step.ended_after->count());
        plan += tooling::fill("program {}\n", escaped(run.program));
        for (const std::string& arg : run.arguments) plan += tooling::fill("arg {}\n", escaped(arg));
        for (const platform::EnvChange& change : run.environment) {
            if (!change.value) {
                plan += tooling::fill("unset {}\n", escaped(change.name, true));
                continue;
            }
            // The check's home in a value becomes the replay's own.
            if (std::optional<std::string> rest = below_home(*change.value, run.home))
                plan += tooling::fill("set-home {}={}\n", escaped(change.name, true), escaped(*rest));
            else plan += tooling::fill("set {}={}\n", escaped(change.name, true), escaped(*change.value));
        }
        if (!step.stdin_file.empty()) plan += tooling::fill("stdin {}\n", escaped(step.stdin_file));
    }
    plan += "end\n";
    return plan;
}

std::string replay_plan(const tooling::RunRecord& run, std::string_view check_name) {
    return replay_plan(replay_of_run(run), check_name);
}

namespace {

struct PlannedEntry {
    bool directory = false;
    std::string relative;
    std::size_t size = 0;
    unsigned permissions = 0644;
};

struct PlannedRun {
    std::size_t number = 0;
    bool background = false;
    bool judged = false;
    milliseconds pause{0};
    std::optional<milliseconds> ended_after;
    std::string program;
    std::vector<std::string> arguments;
    struct Variable {
        std::string name;
        std::optional<std::string> value;
        bool below_home = false;  // the value is the replay's home followed by `value`
    };
    std::vector<Variable> variables;
    std::string stdin_file;
};

struct Plan {
    std::string check;
    unsigned bound = 0;
    std::string start;
    std::vector<PlannedEntry> entries;
    std::vector<PlannedRun> runs;
};

template <typename Number>
bool read_number(std::string_view text, Number& value, int base = 10) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The plan, or the number of its first line that is not as the suite writes it.
std::optional<Plan> parse_plan(std::string_view text, std::size_t& bad_line) {
    Plan plan;
    bool ended = false;
    std::size_t number = 0;
    std::size_t judged = 0;
    for (std::size_t at = 0; at < text.size() && !ended;) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        bad_line = ++number;
        if (number == 1) {
            if (line != plan_heading) return std::nullopt;
            continue;
        }
        std::size_t space = line.find(' ');
        std::string_view key = line.substr(0, space);
        std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        std::optional<std::string> value = unescaped(rest);
        if (!value) return std::nullopt;
        PlannedRun* run = plan.runs.empty() ? nullptr : &plan.runs.back();
        auto variable = [&](bool below_home) {
            std::size_t equals = rest.find('=');
            if (equals == std::string_view::npos || !run) return false;
            std::optional<std::string> name = unescaped(rest.substr(0, equals));
            std::optional<std::string> setting = unescaped(rest.substr(equals + 1));
            if (!name || !setting) return false;
            run->variables.push_back({*name, *setting, below_home});
            return true;
        };
        if (key == "check") plan.check = *value;
        else if (key == "bound") {
            if (!read_number(rest, plan.bound)) return std::nullopt;
        } else if (key == "start") plan.start = *value;
        else if (key == "dir") plan.entries.push_back({true, *value, 0, 0755});
        else if (key == "file") {
            // "file SIZE MODE PATH", the mode in octal
            std::size_t first = rest.find(' ');
            std::size_t second = first == std::string_view::npos ? first : rest.find(' ', first + 1);
            if (second == std::string_view::npos) return std::nullopt;
            PlannedEntry entry;
            std::optional<std::string> relative = unescaped(rest.substr(second + 1));
            if (!read_number(rest.substr(0, first), entry.size) ||
                !read_number(rest.substr(first + 1, second - first - 1), entry.permissions, 8) || !relative)
                return std::nullopt;
            entry.relative = *relative;
            plan.entries.push_back(entry);
        } else if (key == "run") {
            PlannedRun next;
            if (!read_number(rest, next.number)) return std::nullopt;
            plan.runs.push_back(next);
        } else if (key == "end") {
            ended = true;
        } else if (!run) {
            return std::nullopt;
        } else if (key == "background") run->background = true;
        else if (key == "judged") {
            run->judged = true;
            ++judged;
        } else if (key == "pause" || key == "ended-after") {
            std::int64_t ms = 0;
            if (!read_number(rest, ms) || ms < 0) return std::nullopt;
            if (key == "pause") run->pause = milliseconds(ms);
            else run->ended_after = milliseconds(ms);
        } else if (key == "program") run->program = *value;
        else if (key == "arg") run->arguments.push_back(*value);
        else if (key == "set" || key == "set-home") {
            if (!variable(key == "set-home")) return std::nullopt;
        } else if (key == "unset") run->variables.push_back({*value, std::nullopt, false});
        else if (key == "stdin") run->stdin_file = *value;
        else return std::nullopt;
    }
    // A plan cut short (a disk that filled up as it was written) has no end line.
    if (!ended || judged != 1 || plan.start.empty()) {
        ++bad_line;
        return std::nullopt;
    }
    return plan;
}

// What every end of the replay shares: the home, once made, and the one end that is carried out.
struct ReplayState {
    std::mutex mutex;
    std::optional<fs::path> home;
};
ReplayState& state() {
    static ReplayState* replay = new ReplayState;  // never destroyed: the interruption's thread may still use it
    return *replay;
}

void say(const std::string& line) {
    std::error_code ignored;
    platform::write_stderr(std::string(says) + line + "\n", ignored);
}

// Ends the replay, from whichever thread comes first (the replay's own, or the interruption's): every process
// it started is ended, the home is removed, and the process exits with `status`. A second caller waits here
// until the process is gone.
[[noreturn]] void finish(int status, const std::string& line = "") {
    static std::mutex* ending = new std::mutex;
    ending->lock();  // never unlocked: one end only
    if (!line.empty()) say(line);
    platform::kill_all_children();
    std::optional<fs::path> home;
    {
        std::lock_guard lock(state().mutex);
        home = state().home;
    }
    if (home) {
        // A process just ended may hold a file of the home a moment longer (Windows): tried again a few times.
        std::error_code ec;
        for (int attempt = 0; attempt < 20; ++attempt) {
            platform::remove_tree(*home, ec);
            if (!ec) break;
            platform::sleep_ms(100);
        }
        if (ec)
            say(tooling::fill("warning: the home {} could not be removed: {}", platform::path_to_utf8(*home),
                              ec.message()));
    }
    platform::exit_now(status);
}

void on_interrupted() { finish(130, "interrupted; the runs were ended and the home removed"); }

// The folder of the failed check: `named` itself when it is a directory, else the folder of the file it names
// (which need not exist: repro.cmd may hand over the name it was started by, without its extension).
fs::path check_folder(std::string named) {
    // cmd.exe hands over the name as it was typed, quotes and all.
    if (named.size() >= 2 && named.front() == '"' && named.back() == '"') named = named.substr(1, named.size() - 2);
    fs::path path = platform::path_from_utf8(named);
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (!ec) path = absolute;
    std::error_code kind_ec;
    if (platform::path_kind(path, kind_ec) == platform::PathKind::directory) return path;
    return path.parent_path();
}

// Makes the replay's home in the temporary directory and lays the start home out in it, entry by entry, each
// file with the size the check's run saw; the reason it cannot.
std::optional<std::string> make_home(const Plan& plan, const fs::path& folder, fs::path& home) {
    std::error_code ec;
    fs::path temporary = platform::system_temp_directory(ec);
    if (ec)
        return tooling::fill("the temporary directory {} cannot be used: {}", platform::path_to_utf8(temporary),
                             ec.message());
    for (int attempt = 0;; ++attempt) {
        std::uint64_t random = platform::secure_random_u64(ec);
        if (ec) return tooling::fill("no random name for the home: {}", ec.message());
        fs::path candidate = temporary / tooling::fill("native_mivo_repro_{}", random % 1000000000000u);
        std::lock_guard lock(state().mutex);
        platform::create_private_directory(candidate, ec);
        if (!ec) {
            state().home = candidate;
            home = candidate;
            break;
        }
        if (!platform::name_taken(ec) || attempt == 100)
            return tooling::fill("{} cannot be made: {}", platform::path_to_utf8(candidate), ec.message());
    }
    fs::path from = folder / platform::path_from_utf8(plan.start);
    for (const PlannedEntry& entry : plan.entries) {
        fs::path relative = platform::path_from_utf8(entry.relative);
        if (relative.is_absolute() || relative.has_root_name() ||
            std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; }))
            return tooling::fill("{} is not a path inside the home", entry.relative);
        fs::path to = home / relative;
        if (entry.directory) {
            platform::make_directories(to, ec);
            if (ec) return tooling::fill("{} cannot be made: {}", platform::path_to_utf8(to), ec.message());
            continue;
        }
        std::string bytes = platform::read_file_start(from / relative, entry.size + 1, ec);
        if (ec) return tooling::fill("{} cannot be read: {}", platform::path_to_utf8(from / relative), ec.message());
        if (bytes.size() != entry.size)
            return tooling::fill("{} holds {}{} bytes, not the {} the check's run found",
                                 platform::path_to_utf8(from / relative), bytes.size() > entry.size ? "more than " : "",
                                 std::min(bytes.size(), entry.size), entry.size);
        platform::write_file(to, bytes, ec);
        if (!ec) platform::set_permissions(to, entry.permissions, ec);
        if (ec) return tooling::fill("{} cannot be written: {}", platform::path_to_utf8(to), ec.message());
    }
    return std::nullopt;
}

// Feeds `bytes` to a run's standard input and closes it, on a thread of its own: a tool that reads nothing
// while it writes must not stall the replay. Left to itself; the process ends it at the latest.
void feed(platform::PipeEnd input, std::string bytes) {
    try {
        std::thread([input = std::move(input), bytes = std::move(bytes)]() mutable {
            std::error_code ignored;
            input.write_all(bytes.data(), bytes.size(), ignored);
            input.close();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: the run reads no input, as if it had been closed at once.
    }
}

class Replayer {
public:
    Replayer(Plan plan, fs::path folder, fs::path home)
        : plan_(std::move(plan)), folder_(std::move(folder)), home_(std::move(home)) {
        if (plan_.bound > 0) deadline_ = Clock::now() + std::chrono::seconds(plan_.bound);
    }

    [[noreturn]] void run() {
        std::optional<platform::Child> judged;
        const PlannedRun* judged_run = nullptr;
        std::vector<platform::Child> background;  // ended with the replay
        std::optional<int> status;
        for (const PlannedRun& step : plan_.runs) {
            pause(step.pause);
            platform::Child child = start(step);
            if (step.background && step.judged) {
                judged = std::move(child);
                judged_run = &step;
            } else if (step.background) {
                background.push_back(std::move(child));
            } else {
                // A run in the foreground is over before the next one starts, as in the check.
                std::error_code ec;
                std::optional<platform::ExitStatus> ended = child.wait(deadline_, ec);
                if (ec) finish(125, tooling::fill("cannot wait for run {}: {}", step.number, ec.message()));
                if (!ended) past_bound();
                if (step.judged) status = platform::shell_status(*ended);
            }
        }
        if (judged) status = wait_for_poll(*judged, *judged_run);
        finish(status.value_or(125));
    }

private:
    [[noreturn]] void past_bound() {
        finish(124, tooling::fill("the replay went past the check's bound of {} s (NATIVE_MIVO_TIMEOUT) and was ended",
                                  plan_.bound));
    }

    // Sleeps for `pause`, or until the bound.
    void pause(milliseconds pause) {
        if (pause.count() <= 0) return;
        Clock::time_point until = Clock::now() + pause;
        if (deadline_ && *deadline_ < until) until = *deadline_;
        for (Clock::time_point now = Clock::now(); now < until; now = Clock::now())
            platform::sleep_ms(static_cast<unsigned>(
                std::chrono::ceil<milliseconds>(std::min<Clock::duration>(until - now, std::chrono::seconds(1)))
                    .count()));
        if (deadline_ && Clock::now() >= *deadline_) past_bound();
    }

    platform::Child start(const PlannedRun& step) {
        platform::SpawnRequest request;
        request.program = step.program;
        request.arguments = step.arguments;
        // What chose this mode is not the tool's: its runs see the environment the check's runs saw.
        request.environment.push_back({env_replay, std::nullopt});
        std::string home = platform::path_to_utf8(home_);
        for (const PlannedRun::Variable& variable : step.variables) {
            if (!variable.value) request.environment.push_back({variable.name, std::nullopt});
            else
                request.environment.push_back(
                    {variable.name, variable.below_home ? home + *variable.value : *variable.value});
        }
        std::optional<std::string> input;
        if (!step.stdin_file.empty()) {
            std::error_code ec;
            fs::path file = folder_ / platform::path_from_utf8(step.stdin_file);
            input = platform::read_file_start(file, check_artifacts_cap + 1, ec);
            if (ec)
                finish(125, tooling::fill("the input of run {}, {}, cannot be read: {}", step.number,
                                          platform::path_to_utf8(file), ec.message()));
        }
        request.stdin_mode = input ? platform::Stdio::piped : platform::Stdio::null;
        // Only the judged run's output is shown; the others' is in the transcript.
        request.stdout_mode = step.judged ? platform::Stdio::inherit : platform::Stdio::null;
        request.stderr_mode = request.stdout_mode;
        std::error_code ec;
        std::optional<platform::Child> child = platform::Child::spawn(request, ec);
        if (!child)
            finish(125, tooling::fill("run {} could not be started: {}: {}", step.number, step.program, ec.message()));
        if (input) feed(child->take_stdin(), std::move(*input));
        return std::move(*child);
    }

    // A judged poll waited while the check made its later runs; one the check never saw end is ended as long
    // after its start as the check gave it.
    int wait_for_poll(platform::Child& poll, const PlannedRun& step) {
        std::optional<Clock::time_point> until = deadline_;
        bool cut = false;
        if (step.ended_after) {
            Clock::time_point given = Clock::now() + *step.ended_after;
            if (!until || given < *until) {
                until = given;
                cut = true;
            }
        }
        std::error_code ec;
        std::optional<platform::ExitStatus> ended = poll.wait(until, ec);
        if (ec) finish(125, tooling::fill("cannot wait for run {}: {}", step.number, ec.message()));
        if (ended) return platform::shell_status(*ended);
        if (!cut) past_bound();
        say(tooling::fill("run {} was still running when the check failed; ended here as the check ended it",
                          step.number));
        poll.kill_tree(ec);
        ended = poll.wait(Clock::now() + platform::end_grace, ec);
        return ended ? platform::shell_status(*ended) : 125;
    }

    Plan plan_;
    fs::path folder_;
    fs::path home_;
    std::optional<Clock::time_point> deadline_;
};

}  // namespace

void replay_and_exit(const std::string& named) {
    platform::on_interrupt(&on_interrupted);
    fs::path folder = check_folder(named);
    fs::path plan_path = folder / replay_plan_file;
    std::error_code ec;
    // A plan holds a home's list and the runs' words: far less than the folder's cap.
    std::string text = platform::read_file_start(plan_path, check_artifacts_cap, ec);
    if (ec)
        finish(125, tooling::fill("cannot read the replay's plan {} ({}={}): {}", platform::path_to_utf8(plan_path),
                                  env_replay, named, ec.message()));
    std::size_t bad_line = 0;
    std::optional<Plan> plan = parse_plan(text, bad_line);
    if (!plan)
        finish(125, tooling::fill("the replay's plan {} is not as the suite writes it (line {})",
                                  platform::path_to_utf8(plan_path), bad_line));
    fs::path home;
    if (std::optional<std::string> why = make_home(*plan, folder, home))
        finish(125, tooling::fill("the home could not be made from {}: {}; nothing was run", plan->start, *why));
    Replayer(std::move(*plan), folder, home).run();
}

}  // namespace suite
