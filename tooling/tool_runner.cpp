#include "tooling/tool_runner.h"

#include "platform/env.h"
#include "tooling/background_task.h"
#include "tooling/expect.h"
#include "tooling/stream_bounds.h"
#include "tooling/timeout.h"
#include "tooling/tool_contract.h"
#include "tooling/utf8.h"

#include <memory>

namespace tooling {

const StreamText& CapturedStream::text() const {
    if (text_) return *text_;
    const std::string& raw = bytes();
    std::size_t at = cut_ ? cut_->at : raw.size();
    std::string_view head = std::string_view(raw).substr(0, at);
    std::string_view tail = std::string_view(raw).substr(at);
    if (!bytes_ || (is_valid_utf8(head) && is_valid_utf8(tail))) {
        text_.emplace(bytes_ ? bytes_ : std::make_shared<const std::string>(), cut_);
    } else {
        // Head and tail are decoded apart: a character the cut split is two replacements, never one made up.
        std::string text = decode_utf8_lossy(head);
        std::optional<StreamCut> cut;
        if (cut_) cut = StreamCut{text.size(), cut_->left_out};
        text += decode_utf8_lossy(tail);
        text_.emplace(std::move(text), cut);
    }
    return *text_;
}

CapturedRun RunOutcome::expect_started(std::string_view start_message, std::source_location where) && {
    if (record_) note_judged(*record_);
    if (!run_) fail_step(start_message, error_, where);
    return std::move(*run_);
}

void RunOutcome::expect_preparing_run_started(std::source_location where) const {
    if (record_) note_judged(*record_);
    if (!run_) fail_step("failed to start the tool for a setup step", error_, where);
}

void RunOutcome::set_record(std::optional<std::size_t> index) noexcept {
    record_ = index;
    if (run_) run_->set_record(index);
}

std::vector<platform::EnvChange> home_environment(const std::filesystem::path& home) {
    std::string path = home.string();
    std::string state =
        path + static_cast<char>(std::filesystem::path::preferred_separator) + std::string(state_dir_name);
    return {
        {std::string(env_home), path},
        {std::string(env_userprofile), path},
        {std::string(env_ulm_home), state},
    };
}

platform::SpawnRequest tool_request(const std::filesystem::path& home) {
    platform::SpawnRequest request;
    request.program = std::string(tool_path);
    request.environment = home_environment(home);
    return request;
}

RunRecord begin_record(std::string kind, const platform::SpawnRequest& request, const std::filesystem::path& home) {
    RunRecord record;
    record.kind = std::move(kind);
    record.program = request.program;
    record.arguments = request.arguments;
    record.environment = request.environment;
    record.home = home;
    if (!home.empty()) record.home_before = snapshot_home(home);
    record.started = std::chrono::steady_clock::now();
    return record;
}

ToolRunner ToolRunner::for_home(const IsolatedHome& home) {
    ToolRunner runner;
    runner.request_ = tool_request(home.path());
    runner.home_ = home.path();
    return runner;
}

ToolRunner& ToolRunner::add_arg(std::string arg) {
    request_.arguments.push_back(std::move(arg));
    return *this;
}

ToolRunner& ToolRunner::add_args(std::initializer_list<std::string_view> args) {
    for (std::string_view arg : args) add_arg(std::string(arg));
    return *this;
}

ToolRunner& ToolRunner::remove_env(std::string name) {
    request_.environment.push_back({std::move(name), std::nullopt});
    return *this;
}

ToolRunner& ToolRunner::without_session() { return remove_env(std::string(env_session_id)); }

ToolRunner& ToolRunner::set_stdin(std::string bytes) {
    stdin_ = std::move(bytes);
    return *this;
}

RunOutcome ToolRunner::run() {
    CheckRecords* records = current_records();
    if (records == nullptr) return run_tool(nullptr);
    RunRecord record = begin_record("run", request_, home_);
    record.stdin_bytes = stdin_;
    RunOutcome outcome = run_tool(&record);
    record.duration = std::chrono::steady_clock::now() - record.started;
    if (!outcome.ok()) record.how_it_ended = outcome.error();
    records->runs.push_back(std::move(record));
    outcome.set_record(records->runs.size() - 1);
    return outcome;
}

RunOutcome ToolRunner::run_tool(RunRecord* record) {
    using Ending = RunRecord::Ending;
    auto ended = [&](Ending ending) {
        if (record) record->ending = ending;
    };
    Deadline deadline = check_deadline();
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request_, ec);
    if (!child) {
        ended(Ending::not_started);
        return RunOutcome::failure(ec.message());
    }

    // Input goes in on a thread of its own while this one drains the output, so a tool that writes before it
    // has read everything cannot stall. Without input the tool sees end of input at once.
    BackgroundTask writer;
    if (stdin_) {
        try {
            writer = BackgroundTask(
                [input = std::make_shared<platform::PipeEnd>(child->take_stdin()), bytes = std::move(*stdin_)] {
                    std::error_code ignored;  // a tool that exits without reading its input is no error
                    input->write_all(bytes.data(), bytes.size(), ignored);
                    input->close();
                });
        } catch (const std::system_error& e) {
            platform::end_tree_and_reap(*child);
            ended(Ending::not_started);
            return RunOutcome::failure(e.code().message());
        }
    } else {
        child->take_stdin().close();
    }

    // Whatever ends the run early ends the tool's whole tree; the writer (blocked on a tool that stopped
    // reading) then sees its pipe break, and is left to finish by itself if something outside the tree
    // still holds it.
    auto give_up = [&](std::string error) {
        platform::end_tree_and_reap(*child);
        writer.wait_until(std::chrono::steady_clock::now() + platform::end_grace);
        return RunOutcome::failure(std::move(error));
    };

    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    platform::Drained drained = platform::drain_both(out, err, deadline, ec, stream_limit);
    if (ec) {
        // A stream whose reading failed counts as empty, and the run goes on. Closing our ends keeps a tool
        // that goes on writing from blocking on a pipe nobody reads.
        out.close();
        err.close();
        drained = platform::Drained{};
    }
    // Held once, by the capture and the record alike.
    SharedBytes out_bytes = std::make_shared<const std::string>(std::move(drained.out));
    SharedBytes err_bytes = std::make_shared<const std::string>(std::move(drained.err));
    if (record) {
        // What the tool wrote up to here, also when the run is given up below.
        record->out = out_bytes;
        record->err = err_bytes;
        record->out_cut = drained.out_cut;
        record->err_cut = drained.err_cut;
    }
    ended(Ending::timed_out);
    if (drained.timed_out) {
        // The tool itself may have ended long ago, and something it started kept the pipes open: say so.
        std::error_code status_error;
        std::optional<platform::ExitStatus> own = child->try_wait(status_error);
        if (record && own && !status_error) record->tool_itself_ended = platform::describe(*own);
        return give_up(timed_out_text());
    }
    ended(Ending::timed_out);
    if (!writer.wait_until(deadline)) return give_up(timed_out_text());
    std::optional<platform::ExitStatus> status = child->wait(deadline, ec);
    if (ec) {
        ended(Ending::read_failed);
        return RunOutcome::failure(ec.message());
    }
    if (!status) return give_up(timed_out_text());
    ended(Ending::exited);
    if (record) record->how_it_ended = platform::describe(*status);
    return CapturedRun(status->code, std::move(out_bytes), std::move(err_bytes), drained.out_cut, drained.err_cut);
}

}  // namespace tooling
