// A whole run of the suite, in this process, against the stand-in tool: afterwards no descriptor of ours is
// left open, no child is left unreaped, and no home is left in the temporary directory.
#include "suite/harness/harness.h"
#include "suite/registry.h"
#include "tests/support/test_process.h"
#include "tooling/expect.h"
#include "tooling/isolated_home.h"
#include "tooling/tool_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fds.insert(entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), ec).string());
    }
    return fds;
}

// Children of this process that have ended but were never waited for.
std::vector<std::string> zombie_children() {
    std::vector<std::string> zombies;
    const std::string me = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold blanks, so read from its closing parenthesis.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == me && state == "Z") zombies.push_back(line);
    }
    return zombies;
}

std::vector<std::string> homes_in(const fs::path& dir) {
    std::vector<std::string> homes;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.size() == 10 && name.starts_with(".tmp")) homes.push_back(name);
    }
    return homes;
}

int run_suite(const std::vector<std::string>& args) {
    suite::HarnessIo io;
    io.out = [](std::string_view) {};
    io.err = [](std::string_view) {};
    io.env = [](const std::string&) { return std::optional<std::string>(); };
    io.hardware_threads = 4;
    std::vector<std::string> argv{"native_mivo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite::run_harness(suite::check_registry(), argv, io);
}

// Released poll children are reaped in the background once they end; give them that moment.
template <typename F>
auto settle(F probe) {
    auto result = probe();
    for (int i = 0; i < 50 && !result.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        result = probe();
    }
    return result;
}

TEST(Hygiene, FullRunLeavesNoDescriptorChildOrHome) {
    // Homes go into the test process's own temporary directory, so that tests running beside it (making and
    // removing homes of their own) cannot change what it counts.
    const fs::path temp = test_support::private_temp_dir();
    const auto homes_before = homes_in(temp);
    const auto fds_before = open_descriptors();

    EXPECT_EQ(run_suite({}), 0);
    EXPECT_EQ(run_suite({"--test-threads", std::to_string(suite::check_registry().size())}), 0);  // all at once

    EXPECT_EQ(settle([&] {
                  auto now = open_descriptors();
                  std::vector<std::string> extra;
                  for (const auto& fd : now)
                      if (!fds_before.count(fd)) extra.push_back(fd);
                  return extra;
              }),
              std::vector<std::string>{});
    EXPECT_EQ(settle(zombie_children), std::vector<std::string>{});
    EXPECT_EQ(homes_in(temp), homes_before);
}

TEST(Hygiene, FailingCheckRemovesItsHomeToo) {
    const fs::path temp = test_support::private_temp_dir();
    const auto homes_before = homes_in(temp);
    // A check that fails half-way: the home it made must still go.
    EXPECT_THROW(
        {
            tooling::IsolatedHome home = tooling::IsolatedHome::create();
            tooling::CapturedRun run = tooling::ToolRunner::for_home(home)
                                           .add_args({"deliver", "nosuchid", "x"})
                                           .set_stdin("body")
                                           .run()
                                           .expect_started("deliver failed");
            tooling::expect_eq(run.exit_code(), 0, "deliver should exit 0");
        },
        tooling::CheckFailure);
    EXPECT_EQ(homes_in(temp), homes_before);
}

}  // namespace
