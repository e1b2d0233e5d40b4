// Running the built mivo the way a user does: a fresh home per test, the tool started by path with its
// standard streams piped, and background polls whose output is watched while they run.
#pragma once

#include "platform/process.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mivo_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The executable under test, compiled in by CMake.
const std::string& tool_path();

// A private temporary directory used as HOME, USERPROFILE and (its .ulm) ULM_HOME; removed on destruction.
class TempHome {
public:
    TempHome();
    // A home whose path is at least `min_length` characters long, made of nested directories.
    explicit TempHome(std::size_t min_length);
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const fs::path& path() const { return path_; }
    fs::path ulm() const { return path_ / ".ulm"; }
    fs::path perch(const std::string& id) const { return ulm() / "mivoery" / id; }

    // HOME, USERPROFILE and ULM_HOME pointed here; MIVO_SESSION_ID set to `session`, or removed.
    std::vector<platform::EnvChange> environment(const std::optional<std::string>& session) const;

    // Lays a perch record by hand, as another tool would.
    void lay_perch(const std::string& id, const std::string& info_json, bool ready) const;

private:
    fs::path path_;
    fs::path top_;  // what the destructor removes: the first directory of ours on the way to path_
};

struct ToolRun {
    int code = -1;  // -1: ended by a signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::optional<std::string> input{};      // nullopt: standard input closed at once
    std::optional<std::string> session{};    // MIVO_SESSION_ID; nullopt: removed from the environment
    std::vector<platform::EnvChange> env{};  // further changes, e.g. the tool's test points
};

ToolRun run_tool(const TempHome& home, const std::vector<std::string>& args, const RunOptions& options = {});

// The tool started with its three streams piped (standard input closed at once), for tests that handle its
// output themselves: read slowly, close early, kill it mid-way.
platform::Child start_tool(const TempHome& home, const std::vector<std::string>& args,
                           const std::optional<std::string>& session = std::nullopt);

// Names in `dir` that a reader takes for messages (not starting with "."); 0 when absent.
std::size_t count_visible(const fs::path& dir);

// A long-running tool process (a poll) whose standard output and error are collected as they come.
class Background {
public:
    Background(const TempHome& home, const std::vector<std::string>& args,
               const std::optional<std::string>& session = std::nullopt,
               const std::vector<platform::EnvChange>& env = {});
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    std::string out() const;
    std::string err() const;
    // Waits until standard error (or output) holds `text`; false when the deadline came first.
    bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const;
    bool wait_for_out(const std::string& text, std::chrono::milliseconds timeout) const;
    // The exit code once ended (-1 for a signal); nullopt while still running at the deadline.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    void kill();
    std::uint64_t pid() const { return pid_; }

private:
    void pump(platform::PipeEnd end, std::string& sink);

    std::optional<platform::Child> child_;
    std::uint64_t pid_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_, err_;
    std::thread out_reader_, err_reader_;
};

// The tool's test points (see its store.h): the environment that makes it pause at each of `points`, saying
// "PAUSED:<point>" on standard error, until release() is called for that point.
class PausePoints {
public:
    PausePoints(const TempHome& home, const std::string& points);
    std::vector<platform::EnvChange> env() const;
    void release(const std::string& point) const;

private:
    std::string points_;
    fs::path dir_;
};

// The bytes a poll prints for one message.
std::string framed(const std::string& sender, const std::string& body);

// The bytes of one queued message file as a sender leaves it (see the tool's store layout): the sender line,
// the body, and the trailer that states the body's length.
std::string stored_message(const std::string& sender, const std::string& body);

}  // namespace mivo_test
