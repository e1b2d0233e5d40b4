#include "tooling/tool_runner.h"

#include "platform/env.h"
#include "tooling/background_task.h"
#include "tooling/expect.h"
#include "tooling/timeout.h"
#include "tooling/tool_contract.h"
#include "tooling/utf8.h"

#include <memory>

namespace tooling {

std::string CapturedRun::stdout_text() const { return decode_utf8_lossy(stdout_); }
std::string CapturedRun::stderr_text() const { return decode_utf8_lossy(stderr_); }

CapturedRun RunOutcome::expect_started(std::string_view start_message, std::source_location where) && {
    if (!run_) fail_step(start_message, error_, where);
    return std::move(*run_);
}

void RunOutcome::expect_setup_step(std::source_location where) const {
    if (!run_) fail_step("failed to start the tool for a setup step", error_, where);
}

std::vector<platform::EnvChange> home_environment(const std::filesystem::path& home) {
    std::string path = home.string();
    std::string state = path + platform::path_separator() + std::string(state_dir_name);
    return {
        {std::string(env_home), path},
        {std::string(env_userprofile), path},
        {std::string(env_ulm_home), state},
    };
}

ToolRunner ToolRunner::for_home(const std::filesystem::path& home) {
    ToolRunner runner;
    runner.request_.program = std::string(tool_path);
    runner.request_.environment = home_environment(home);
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

ToolRunner& ToolRunner::set_stdin(std::string bytes) {
    stdin_ = std::move(bytes);
    return *this;
}

namespace {

// Reads one stream to its end. The buffer is shared with the reader thread, so a reader that has to be
// abandoned (someone outside the tool's process group still holds the pipe) owns what it writes into.
struct StreamBuffer {
    std::string bytes;
    bool failed = false;
};

BackgroundTask start_reader(platform::PipeEnd pipe, std::shared_ptr<StreamBuffer> buffer) {
    return BackgroundTask([pipe = std::make_shared<platform::PipeEnd>(std::move(pipe)), buffer] {
        char chunk[65536];
        for (;;) {
            std::error_code ec;
            std::size_t n = pipe->read(chunk, sizeof chunk, ec);
            if (ec) {
                buffer->failed = true;  // read failure: the stream counts as empty
                return;
            }
            if (n == 0) return;
            buffer->bytes.append(chunk, n);
        }
    });
}

}  // namespace

RunOutcome ToolRunner::run() {
    Deadline deadline = deadline_from_now();
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request_, ec);
    if (!child) return RunOutcome::failure(ec.message());

    auto out = std::make_shared<StreamBuffer>();
    auto err = std::make_shared<StreamBuffer>();
    BackgroundTask writer, out_reader, err_reader;
    auto input = std::make_shared<platform::PipeEnd>(child->take_stdin());
    try {
        if (stdin_) {
            writer = BackgroundTask([input, bytes = std::move(*stdin_)] {
                std::error_code ignored;  // a tool that exits without reading its input is no error
                input->write_all(bytes.data(), bytes.size(), ignored);
                input->close();
            });
        }
        out_reader = start_reader(child->take_stdout(), out);
        err_reader = start_reader(child->take_stderr(), err);
    } catch (const std::system_error& e) {
        input.reset();
        child->kill_tree(ec);
        child->wait(std::nullopt, ec);
        return RunOutcome::failure(e.code().message());
    }

    // Past the bound, end the tool's whole process group, then give the pipes a moment to report their end:
    // a holder outside the group would keep them open forever, and its readers are then left behind.
    auto give_up = [&]() {
        child->kill_tree(ec);
        child->wait(std::nullopt, ec);
        auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        writer.wait_until(grace);
        out_reader.wait_until(grace);
        err_reader.wait_until(grace);
        return RunOutcome::failure(timed_out_text());
    };

    if (!writer.wait_until(deadline)) return give_up();
    if (!stdin_) input->close();  // no input: the tool reads end of input once the wait starts
    std::optional<platform::ExitStatus> status = child->wait(deadline, ec);
    if (ec) return RunOutcome::failure(ec.message());
    if (!status) return give_up();
    if (!out_reader.wait_until(deadline) || !err_reader.wait_until(deadline)) return give_up();
    if (out->failed) out->bytes.clear();
    if (err->failed) err->bytes.clear();
    return CapturedRun(status->code, std::move(out->bytes), std::move(err->bytes));
}

}  // namespace tooling
