// What every reliability test binary adds to the shared main: the bound (RELIABILITY_BOUND_SECONDS, given by
// the build) and the mark, set before any check starts a thread, since the environment is changed here; and the
// end of whatever a failing test left running.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "tooling/expect.h"
#include "tooling/timeout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace reliability {

namespace fs = std::filesystem;

namespace {
std::string g_mark;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};  // a /proc entry whose process ended while it was being read
    }
}
}  // namespace

std::string owner_mark() { return g_mark; }

fs::path fresh_dir(const std::string& stem) {
    std::string pattern = (private_temp_dir() / (stem + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    return pattern;
}

std::vector<std::string> marked_processes_now(const std::string& mark) {
    const std::string entry = std::string(owner_variable) + "=" + mark;
    const std::string self = std::to_string(::getpid());
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/proc", ec)) {
        std::string pid = dir.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        std::string stat = read_whole(dir.path() / "stat");
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        // The environment as the process was started with it, one NUL-terminated entry after another.
        std::string environ = read_whole(dir.path() / "environ");
        if (environ.find('\0' + entry) == std::string::npos && !environ.starts_with(entry)) continue;
        std::string cmdline = read_whole(dir.path() / "cmdline");
        for (char& c : cmdline)
            if (c == '\0') c = ' ';
        found.push_back(pid + " " + cmdline);
    }
    return found;
}

Ran run_process(const std::string& program, const std::vector<std::string>& args,
                const std::vector<platform::EnvChange>& env, const std::function<void(pid_t)>& while_running,
                std::chrono::seconds guard) {
    platform::SpawnRequest request;
    request.program = program;
    request.arguments = args;
    request.environment = env;
    request.stdin_mode = platform::Stdio::null;
    std::error_code ec;
    std::optional<platform::Child> child = platform::Child::spawn(request, ec);
    if (!child) throw std::system_error(ec);
    platform::PipeEnd out = child->take_stdout();
    platform::PipeEnd err = child->take_stderr();
    const auto give_up = std::chrono::steady_clock::now() + guard;
    platform::Drained drained;
    std::thread drainer([&] {
        std::error_code ignored;
        drained = platform::drain_both(out, err, give_up, ignored);
    });
    if (while_running) while_running(static_cast<pid_t>(child->id()));
    drainer.join();
    Ran ran;
    ran.status = child->wait(give_up, ec);
    if (!ran.status) platform::end_tree_and_reap(*child);
    ran.out = std::move(drained.out);
    ran.err = std::move(drained.err);
    return ran;
}

std::string describe(const Ran& ran) {
    return "exit: " + (ran.status ? platform::describe(*ran.status) : std::string("did not end")) +
           "\n--- stdout ---\n" + ran.out.substr(0, 20000) + "\n--- stderr ---\n" + ran.err.substr(0, 20000);
}

std::vector<std::string> leftover_processes(const std::string& mark) {
    std::vector<std::string> found = marked_processes_now(mark);
    for (int i = 0; i < 40 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = marked_processes_now(mark);
    }
    return found;
}

namespace {

class ReliabilityProcess : public ::testing::Environment {
public:
    void SetUp() override {
        tooling::set_bound_outside_checks(*tooling::parse_timeout(RELIABILITY_BOUND_SECONDS));
        g_mark = std::to_string(::getpid()) + "-" + private_temp_dir().filename().string();
        ::setenv(owner_variable, g_mark.c_str(), 1);
    }
    // Whatever a failing test left running is ended here, so that the failure does not linger on the machine.
    void TearDown() override {
        for (const std::string& line : marked_processes_now()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
    }
};

// Linked as objects, not from an archive, so that this registration is never left out.
[[maybe_unused]] ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new ReliabilityProcess);

}  // namespace

}  // namespace reliability
