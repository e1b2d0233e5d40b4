// The main of every reliability test binary: the bound (RELIABILITY_BOUND_SECONDS, given by the build), the
// private temporary directory and the mark are set here, before GoogleTest or any check starts a thread,
// since the environment is changed here.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "platform/this_process.h"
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
fs::path g_private_temp_dir;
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
const fs::path& private_temp_dir() { return g_private_temp_dir; }

fs::path fresh_dir(const std::string& stem) {
    std::string pattern = (g_private_temp_dir / (stem + ".XXXXXX")).string();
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

}  // namespace reliability

int main(int argc, char** argv) {
    using namespace reliability;
    // As the suite does before any thread starts: a tool that leaves its input unread must not end us.
    platform::prepare_process();
    tooling::set_bound_outside_checks(*tooling::parse_timeout(RELIABILITY_BOUND_SECONDS));
    ::testing::InitGoogleTest(&argc, argv);

    g_private_temp_dir = test_support::make_private_temp_dir("native_mivo_reliability");
    g_mark = std::to_string(::getpid()) + "-" + g_private_temp_dir.filename().string();
    ::setenv(owner_variable, g_mark.c_str(), 1);
    for (const char* name : {"MIVO_SESSION_ID", "FAKE_MIVO_MODE", "FAKE_MIVO_LOG", "FAKE_MIVO_ELSEWHERE",
                             "FAKE_MIVO_VANISH_AFTER", "FAKE_MIVO_GATE"}) {
        ::unsetenv(name);
    }

    int status = RUN_ALL_TESTS();
    // Whatever a failing test left running is ended here, so that the failure does not linger on the machine.
    for (const std::string& line : marked_processes_now()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
    std::error_code ignored;
    fs::remove_all(g_private_temp_dir, ignored);
    return status;
}
