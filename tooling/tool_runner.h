// One run of the tool: prepared with the home's environment, arguments, removals and input; `run` waits for
// the tool to end and captures both output streams in full.
#pragma once

#include "platform/process.h"
#include "tooling/isolated_home.h"
#include "tooling/run_record.h"
#include "tooling/stream_bounds.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tooling {

// One captured stream: its bytes (whole, or past the bound its head and tail, see stream_bounds.h), and their
// text decoded once when first asked for. Valid UTF-8 (the usual case) is its own text, so a long stream is
// never held twice; the bytes are shared with the run's record.
class CapturedStream {
public:
    explicit CapturedStream(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
    explicit CapturedStream(SharedBytes bytes, std::optional<StreamCut> cut = std::nullopt)
        : bytes_(std::move(bytes)), cut_(cut) {}
    const std::string& bytes() const noexcept { return bytes_of(bytes_); }
    const StreamText& text() const;

private:
    SharedBytes bytes_;
    std::optional<StreamCut> cut_;
    mutable std::optional<StreamText> text_;
};

// What a finished run leaves: exit status and every byte of both output streams. Reading any of it notes,
// in the check's records, that this is the run the check judges (note_judged).
class CapturedRun {
public:
    CapturedRun(std::optional<std::int32_t> status, std::string out, std::string err)
        : status_(status), stdout_(std::move(out)), stderr_(std::move(err)) {}
    CapturedRun(std::optional<std::int32_t> status, SharedBytes out, SharedBytes err,
                std::optional<StreamCut> out_cut = std::nullopt, std::optional<StreamCut> err_cut = std::nullopt)
        : status_(status), stdout_(std::move(out), out_cut), stderr_(std::move(err), err_cut) {}

    std::optional<std::int32_t> status() const noexcept { return judged(), status_; }
    // The exit code, or -1 when the process ended without one.
    std::int32_t exit_code() const noexcept { return judged(), status_.value_or(-1); }
    const std::string& stdout_bytes() const noexcept { return judged(), stdout_.bytes(); }
    const std::string& stderr_bytes() const noexcept { return judged(), stderr_.bytes(); }
    // The bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
    const StreamText& stdout_text() const { return judged(), stdout_.text(); }
    const StreamText& stderr_text() const { return judged(), stderr_.text(); }

    // This run's entry in the check's records, when the check keeps them.
    void set_record(std::optional<std::size_t> index) noexcept { record_ = index; }

private:
    void judged() const noexcept {
        if (record_) note_judged(*record_);
    }

    std::optional<std::int32_t> status_;
    CapturedStream stdout_;
    CapturedStream stderr_;
    std::optional<std::size_t> record_;
};

// The outcome of `run`: a completed run, or why there is none (the OS's description of the error).
class RunOutcome {
public:
    RunOutcome(CapturedRun run) : run_(std::move(run)) {}
    static RunOutcome failure(std::string error) { return RunOutcome(std::move(error)); }

    bool ok() const noexcept { return run_.has_value(); }
    const std::string& error() const noexcept { return error_; }
    const CapturedRun* captured() const noexcept { return run_ ? &*run_ : nullptr; }

    // Run-start expectation: the captured run, or the check fails with "START_MESSAGE: ERROR".
    CapturedRun expect_started(std::string_view start_message,
                               std::source_location where = std::source_location::current()) &&;
    // A preparing run without a start message of its own: only the start counts, as a setup step.
    void expect_preparing_run_started(std::source_location where = std::source_location::current()) const;

    // This run's entry in the check's records, when the check keeps them.
    void set_record(std::optional<std::size_t> index) noexcept;

private:
    explicit RunOutcome(std::string error) : error_(std::move(error)) {}
    std::optional<CapturedRun> run_;
    std::string error_;
    std::optional<std::size_t> record_;
};

class ToolRunner {
public:
    // A runner for the tool with HOME, USERPROFILE and ULM_HOME pointed into `home`.
    static ToolRunner for_home(const IsolatedHome& home);

    ToolRunner& add_arg(std::string arg);
    ToolRunner& add_args(std::initializer_list<std::string_view> args);
    // Runs the tool as outside any session: the session variable the suite may have inherited is removed.
    ToolRunner& without_session();
    ToolRunner& set_stdin(std::string bytes);

    // Runs the tool to its end. Bounded by the check's deadline (NATIVE_MIVO_TIMEOUT): past it, the tool and
    // whatever it started are ended and the outcome is the error "timed out after N s". A stream longer than
    // `stream_limit` is read to its end all the same and kept by its head and tail.
    RunOutcome run();

private:
    ToolRunner& remove_env(std::string name);
    // The run itself; with `record`, also notes there how it ended and what it wrote.
    RunOutcome run_tool(RunRecord* record);

    platform::SpawnRequest request_;
    std::optional<std::string> stdin_;
    std::filesystem::path home_;
};

// The environment every run and every poll child gets: HOME, USERPROFILE, ULM_HOME into the home.
std::vector<platform::EnvChange> home_environment(const std::filesystem::path& home);

// What starts the tool for `home` (a run or a poll child): the tool's path and the home's environment, without
// arguments yet.
platform::SpawnRequest tool_request(const std::filesystem::path& home);

// The record of a run about to start with `request`: what it runs, and the home as it finds it, so that a
// reproducer can start from exactly there. `kind` is "run" or "poll".
RunRecord begin_record(std::string kind, const platform::SpawnRequest& request, const std::filesystem::path& home);

}  // namespace tooling
