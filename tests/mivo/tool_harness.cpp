/*
 * Runs the tool under test inside a throwaway home directory and hands its exit code and output
 * back to the tests. A TempHome owns the directories and supplies the environment that points a
 * child at them, so it has to outlive the processes started in it. run_tool blocks until the child
 * has ended, start_tool hands over the live child, and Background collects both streams on two
 * reader threads, which share one mutex and one condition variable with the waiting methods.
 * PausePoints and the two message formatters supply environment changes, marker files and exact
 * bytes for the tests.
 */
#include "tool_harness.h"

#include "platform/temp_dir.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace mivo_test {

namespace {

// A tool that exits before reading all of its input must not end the test process with it.
[[maybe_unused]] const bool broken_pipes_are_errors = [] {
#ifdef SIGPIPE
    // With the signal ignored, a write to a pipe whose reader is gone returns an error, which
    // run_tool's writer thread can drop.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    return true;
}();

}  // namespace

const std::string& tool_path() {
    static const std::string path = MIVO_UNDER_TEST;
    return path;
}

TempHome::TempHome() {
    std::error_code ec;
    fs::path base = platform::system_temp_directory(ec);
    if (ec) throw std::runtime_error("no temporary directory: " + ec.message());
    // Another name is tried only when the last one was taken; a different failure, such as a base
    // that cannot be written, would repeat, so it leaves the loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t salt = platform::secure_random_u64(ec);
        if (ec) throw std::runtime_error("no random source: " + ec.message());
        fs::path candidate = base / ("mivo-test-" + std::to_string(salt));
        platform::create_private_directory(candidate, ec);
        if (!ec) {
            // Both start out the same. The constructor for long homes extends path_ alone, so top_
            // still names the directory whose removal takes the whole chain.
            path_ = top_ = candidate;
            return;
        }
        if (!platform::name_taken(ec)) break;
    }
    throw std::runtime_error("cannot create a temporary home: " + ec.message());
}

// Once the delegated constructor has returned, the object counts as constructed, so the destructor
// removes top_ even if a create_directory below throws.
TempHome::TempHome(std::size_t min_length) : TempHome() {
    for (int level = 0; path_.string().size() < min_length; ++level) {
        std::string name = "deep-" + std::to_string(level) + "-directory-of-a-long-path";
        std::size_t left = min_length - path_.string().size();
        // The last name is cut so the path ends at min_length exactly.
        // "deep-0-directory-of-a-long-path" has 31 characters and takes 32 with its separator;
        // with 20 left it is cut to 19. With 1 left a name still needs one character, so the path
        // ends one over.
        if (left < name.size() + 1) name.resize(left > 1 ? left - 1 : 1, 'x');
        path_ /= name;
        fs::create_directory(path_);
    }
}

TempHome::~TempHome() {
    std::error_code ignored;
#ifdef _WIN32
    // What the tool made below a long home lies past the classic path limit; the extended-length form reaches it.
    std::wstring full = fs::absolute(top_, ignored).wstring();
    // The system does not normalise a path in the extended-length form, so forward slashes would
    // be taken as part of a name.
    for (wchar_t& c : full)
        if (c == L'/') c = L'\\';
    fs::remove_all(fs::path(L"\\\\?\\" + full), ignored);
#endif
    fs::remove_all(top_, ignored);
}

std::vector<platform::EnvChange> TempHome::environment(const std::optional<std::string>& session) const {
    return {{"HOME", path_.string()},
            {"USERPROFILE", path_.string()},
            {"ULM_HOME", ulm().string()},
            {"MIVO_SESSION_ID", session}};
}

void TempHome::lay_perch(const std::string& id, const std::string& info_json, bool ready) const {
    fs::create_directories(perch(id) / "inbox");
    std::ofstream(perch(id) / "info.json", std::ios::binary) << info_json;
    // Created after info.json has been written and closed, so whoever sees "ready" finds the
    // record complete.
    if (ready) std::ofstream(perch(id) / "ready", std::ios::binary).flush();
}

ToolRun run_tool(const TempHome& home, const std::vector<std::string>& args, const RunOptions& options) {
    auto environment = home.environment(options.session);
    // The caller's changes go behind the home's own, so they are the later ones where both name a
    // variable.
    environment.insert(environment.end(), options.env.begin(), options.env.end());
    platform::SpawnRequest request{tool_path(), args, environment};
    std::error_code ec;
    auto child = platform::Child::spawn(request, ec);
    if (!child) throw std::runtime_error("cannot start " + tool_path() + ": " + ec.message());
    platform::PipeEnd in = child->take_stdin();
    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    std::thread writer;
    if (options.input) {
        // Input is fed from a second thread while this one drains the outputs. On one thread, a
        // tool that fills its output pipe before it has read its input would block, and so would
        // the write to it.
        writer = std::thread([&in, &options] {
            std::error_code write_ec;  // a tool that stops reading early is its own business
            in.write_all(options.input->data(), options.input->size(), write_ec);
            in.close();
        });
    } else {
        in.close();
    }
    platform::Drained drained = platform::drain_both(out, err, std::nullopt, ec);
    // The thread refers to the local pipe end, so it must be finished before this function returns
    // or throws.
    if (writer.joinable()) writer.join();
    auto status = child->wait(std::nullopt, ec);
    if (!status) throw std::runtime_error("cannot wait for the tool: " + ec.message());
    return ToolRun{status->code_or(-1), std::move(drained.out), std::move(drained.err)};
}

platform::Child start_tool(const TempHome& home, const std::vector<std::string>& args,
                           const std::optional<std::string>& session) {
    platform::SpawnRequest request{tool_path(), args, home.environment(session)};
    std::error_code ec;
    auto child = platform::Child::spawn(request, ec);
    if (!child) throw std::runtime_error("cannot start " + tool_path() + ": " + ec.message());
    // The tool sees the end of its input at once. Output and error stay with the caller, who must
    // read or close them, or a tool with much to say blocks on a full pipe.
    child->take_stdin().close();
    return std::move(*child);
}

std::size_t count_visible(const fs::path& dir) {
    std::size_t count = 0;
    std::error_code ec;
    // A directory that cannot be opened sets ec, so the loop does not start and the count is 0. An
    // error on the way ends the count with what was seen so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string()[0] != '.') ++count;
    return count;
}

Background::Background(const TempHome& home, const std::vector<std::string>& args,
                       const std::optional<std::string>& session, const std::vector<platform::EnvChange>& env) {
    auto environment = home.environment(session);
    environment.insert(environment.end(), env.begin(), env.end());
    platform::SpawnRequest request{tool_path(), args, environment, platform::Stdio::null};
    std::error_code ec;
    child_ = platform::Child::spawn(request, ec);
    // Thrown before the reader threads exist, so no joinable thread is left behind to end the test
    // process.
    if (!child_) throw std::runtime_error("cannot start " + tool_path() + ": " + ec.message());
    pid_ = child_->id();
    // The pipe end is moved into the thread; std::ref makes pump append to the member itself,
    // where a plain argument would be copied.
    out_reader_ = std::thread(&Background::pump, this, child_->take_stdout(), std::ref(out_));
    err_reader_ = std::thread(&Background::pump, this, child_->take_stderr(), std::ref(err_));
}

Background::~Background() {
    // Killing first lets the readers reach the end of their pipes. wait_exit joins them when the
    // process ends in time; the joins below cover a timeout, as the threads use members that are
    // about to go.
    kill();
    wait_exit(10s);
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
}

void Background::pump(platform::PipeEnd end, std::string& sink) {
    char buffer[65536];
    for (;;) {
        std::error_code ec;
        // The read can block for long, so it runs without the lock; otherwise out(), err() and the
        // timed waits would hang with it.
        std::size_t got = end.read(buffer, sizeof buffer, ec);
        if (ec || got == 0) return;
        std::lock_guard lock(mutex_);
        sink.append(buffer, got);
        changed_.notify_all();
    }
}

std::string Background::out() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string Background::err() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool Background::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The search covers the whole text collected so far, so a match split over two reads is found.
    // The end of the stream wakes nobody: if the text does not come, the full timeout passes.
    return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

bool Background::wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos; });
}

std::optional<int> Background::wait_exit(std::chrono::milliseconds timeout) {
    std::error_code ec;
    auto status = child_->wait(std::chrono::steady_clock::now() + timeout, ec);
    // At a timeout the readers go on collecting, and a later call can still get the exit code.
    if (!status) return std::nullopt;
    // The pipes close with the process; let the readers finish so the output is complete.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status->code_or(-1);
}

void Background::kill() {
    std::error_code ignored;
    child_->kill(ignored);
}

std::string framed(const std::string& sender, const std::string& body) {
    // Sender "a" with body "hi" or "hi\n" gives "__REPLY_TO__:a\nhi\n"; an empty body still gets
    // its own newline.
    std::string text = "__REPLY_TO__:" + sender + "\n" + body;
    if (body.empty() || body.back() != '\n') text += '\n';
    return text;
}

std::string stored_message(const std::string& sender, const std::string& body) {
    char length[32];
    // Twenty digits hold the largest 64-bit number, so the trailer has one fixed length. A body
    // "hello" gives 00000000000000000005; the newline added after the body is not counted.
    std::snprintf(length, sizeof length, "%020llu", static_cast<unsigned long long>(body.size()));
    return sender + "\n" + body + "\n#mivo-body-bytes:" + length + "\n";
}

}  // namespace mivo_test

namespace mivo_test {

PausePoints::PausePoints(const TempHome& home, const std::string& points)
    : points_(points), dir_(home.path() / "pause-points") {
    // The directory lies inside the home, so it goes when the home is removed.
    fs::create_directories(dir_);
}

std::vector<platform::EnvChange> PausePoints::env() const {
    return {{"NATIVE_MIVO_PAUSE_AT", points_}, {"NATIVE_MIVO_PAUSE_DIR", dir_.string()}};
}

// The release is an empty file named after the point, so a point must be usable as a file name.
void PausePoints::release(const std::string& point) const { std::ofstream(dir_ / point).flush(); }

}  // namespace mivo_test
