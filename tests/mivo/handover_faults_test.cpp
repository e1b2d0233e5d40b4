// Exactly-once hand-over under the faults of real use: an output that fails, a poll killed mid-way, a cleanup
// racing a sender, a stranger knocking on a poll's wake port.
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <random>

#ifndef _WIN32
#include "spawn_posix.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mivo_test {
namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Messages laid straight into the inbox as a sender leaves them (see the tool's store layout), so that a test
// can queue hundreds without hundreds of process starts. Body k is "m<k>:" and filler up to `size` bytes.
std::string body_of(int k, std::size_t size) {
    std::string head = "m" + std::to_string(k) + ":";
    return head + std::string(size > head.size() + 1 ? size - head.size() - 1 : 0, 'x') + "\n";
}

void lay_messages(const TempHome& home, const std::string& id, int count, std::size_t size, const char* kind) {
    for (int k = 0; k < count; ++k) {
        char name[64];
        std::snprintf(name, sizeof name, "%020d-%010d-%08d.%s", 1000 + k, 1, k, kind);
        std::ofstream(home.perch(id) / "inbox" / name, std::ios::binary) << stored_message("lay", body_of(k, size));
    }
}

// How many times each message appears in full in `out` (a partly written one does not count).
std::map<int, int> complete_messages(const std::string& out, std::size_t size) {
    std::map<int, int> seen;
    const std::string marker = "__REPLY_TO__:lay\n";
    for (std::size_t at = out.find(marker); at != std::string::npos;) {
        std::size_t next = out.find(marker, at + marker.size());
        std::string frame = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        std::size_t colon = frame.find(':', marker.size());
        if (colon != std::string::npos && frame.size() > marker.size() + 1) {
            int k = std::atoi(frame.c_str() + marker.size() + 1);
            if (frame == marker + body_of(k, size)) ++seen[k];
        }
        at = next;
    }
    return seen;
}

std::size_t pending(const TempHome& home, const std::string& id) {
    return count_visible(home.perch(id) / "inbox") + count_visible(home.perch(id) / "claimed");
}

// ---- output errors ----------------------------------------------------------------------------------------

enum class Output {
    pipe_closed_at_once,
    pipe_closed_after_100_bytes,
    pipe_without_reader,
    dev_full,
    closed_descriptor
};

struct OutputCase {
    const char* name;
    Output output;
    int messages;
    std::size_t size;  // larger than a pipe holds, where the pipe must not be able to take a message whole
};

#ifndef _WIN32
// Where the tool's standard output goes: a file opened for writing, a descriptor of ours, or nowhere at all.
struct StdoutTarget {
    const char* path = nullptr;
    int fd = -1;
};

// Runs the tool with standard output on `target`; returns the exit code.
int run_with_stdout(const TempHome& home, const std::vector<std::string>& args, StdoutTarget target) {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (target.path != nullptr) posix_spawn_file_actions_addopen(actions.get(), 1, target.path, O_WRONLY, 0);
    else if (target.fd >= 0) posix_spawn_file_actions_adddup2(actions.get(), target.fd, 1);
    else posix_spawn_file_actions_addclose(actions.get(), 1);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawn_tool(home, args, actions);
    return wait_for_exit(pid);
}
#endif

int poll_into(const TempHome& home, const std::string& id, Output output) {
    switch (output) {
    case Output::pipe_closed_at_once:
    case Output::pipe_closed_after_100_bytes: {
        platform::Child child = start_tool(home, {"poll", id, "--once"});
        platform::PipeEnd out = child.take_stdout();
        platform::PipeEnd err = child.take_stderr();
        if (output == Output::pipe_closed_after_100_bytes) {
            char buffer[100];
            std::size_t have = 0;
            std::error_code ec;
            while (have < sizeof buffer) {
                std::size_t got = out.read(buffer + have, sizeof buffer - have, ec);
                if (ec || got == 0) break;
                have += got;
            }
        }
        out.close();
        std::string ignored_err;
        char buffer[4096];
        std::error_code ec;
        while (std::size_t got = err.read(buffer, sizeof buffer, ec)) ignored_err.append(buffer, got);
        auto status = child.wait(std::nullopt, ec);
        return status ? status->code_or(-1) : -1;
    }
#ifndef _WIN32
    case Output::pipe_without_reader: {
        // Closed before the tool starts, so no byte can be taken, however the two are scheduled.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return -2;
        ::close(ends[0]);
        int code = run_with_stdout(home, {"poll", id, "--once"}, {.fd = ends[1]});
        ::close(ends[1]);
        return code;
    }
    case Output::dev_full: return run_with_stdout(home, {"poll", id, "--once"}, {.path = "/dev/full"});
    case Output::closed_descriptor: return run_with_stdout(home, {"poll", id, "--once"}, {});
#else
    default: return -2;
#endif
    }
    return -2;
}

TEST(MivoHandOverFaults, AnOutputThatFailsRemovesNothingItDidNotTakeInFull) {
    std::vector<OutputCase> cases = {
        // A pipe closed while the tool runs may already hold what the tool wrote before the close (and that
        // counts as handed over): messages larger than a pipe holds make the outcome independent of timing.
        {"pipe closed before reading", Output::pipe_closed_at_once, 3, 100 * 1024},
        {"pipe closed after 100 bytes", Output::pipe_closed_after_100_bytes, 20, 100 * 1024},
#ifndef _WIN32
        {"pipe without a reader", Output::pipe_without_reader, 300, 40},
        {"/dev/full", Output::dev_full, 300, 40},
        {"no standard output", Output::closed_descriptor, 300, 40},
#endif
    };
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        ASSERT_EQ(run_tool(home, {"setup", "q"}).code, 0);
        lay_messages(home, "q", c.messages, c.size, "msg");
        ASSERT_EQ(pending(home, "q"), static_cast<std::size_t>(c.messages));
        EXPECT_EQ(poll_into(home, "q", c.output), 1);
        EXPECT_EQ(count_visible(home.perch("q") / "inbox"), static_cast<std::size_t>(c.messages));
        EXPECT_EQ(count_visible(home.perch("q") / "claimed"), 0u);
        // And every one of them still comes out, once, to an output that works.
        ToolRun poll = run_tool(home, {"poll", "q", "--once"});
        auto seen = complete_messages(poll.out, c.size);
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.messages));
        for (const auto& [k, times] : seen) EXPECT_EQ(times, 1) << "message " << k;
    }
}

#ifndef _WIN32
TEST(MivoHandOverFaults, ACommuneDownloadThatCannotBeShownDoesNotMoveTheCursor) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "reader"}).code, 0);
    // Entries larger than an output buffer, so that the failure shows in the middle of a write.
    const std::string filler(16 * 1024, 'c');
    for (int i = 0; i < 3; ++i) {
        ToolRun added =
            run_tool(home, {"live", "commune", "reader"}, {.input = filler + "entry " + std::to_string(i) + "\n"});
        ASSERT_EQ(added.code, 0) << added.err;
    }
    EXPECT_EQ(run_with_stdout(home, {"live", "psyche-download", "reader"}, {.path = "/dev/full"}), 1);
    ToolRun shown = run_tool(home, {"live", "psyche-download", "reader"});
    EXPECT_EQ(shown.code, 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(contains(shown.out, "entry " + std::to_string(i) + "\n")) << shown.out;
}
#endif

// ---- a poll killed mid hand-over --------------------------------------------------------------------------

TEST(MivoHandOverFaults, APollKilledMidHandOverLosesNothingAndRepeatsAtMostOneMessage) {
    constexpr int messages = 20;
    constexpr std::size_t size = 30 * 1024;
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "slow"}).code, 0);
    // A second poll waits all along; deferred messages do not wake it, so the first takes them all.
    Background survivor(home, {"poll", "slow"});
    ASSERT_TRUE(survivor.wait_for_err("WAITING:slow", 10s)) << survivor.err();
    lay_messages(home, "slow", messages, size, "dfr");

    std::string first_out;
    {
        platform::Child victim = start_tool(home, {"poll", "slow", "--once"});
        platform::PipeEnd out = victim.take_stdout();
        platform::PipeEnd err = victim.take_stderr();
        // A slow reader: the victim is killed while it is blocked handing a message over.
        auto kill_at = std::chrono::steady_clock::now() + 300ms;
        char buffer[4096];
        std::error_code ec;
        while (std::chrono::steady_clock::now() < kill_at) {
            std::size_t got = out.read(buffer, sizeof buffer, ec);
            if (ec || got == 0) break;
            first_out.append(buffer, got);
            std::this_thread::sleep_for(10ms);
        }
        victim.kill(ec);
        ASSERT_FALSE(ec) << ec.message();
        victim.wait(std::nullopt, ec);
        // What the pipe had taken was handed over; read it to the end.
        while (std::size_t got = out.read(buffer, sizeof buffer, ec)) first_out.append(buffer, got);
    }
    auto first = complete_messages(first_out, size);
    ASSERT_LT(first.size(), static_cast<std::size_t>(messages)) << "the victim finished before it was killed";

    // The survivor takes back what the dead poll had claimed, by itself, and hands over the rest.
    auto everything_seen = [&] {
        auto second = complete_messages(survivor.out(), size);
        for (int k = 0; k < messages; ++k)
            if (first.count(k) == 0 && second.count(k) == 0) return false;
        return true;
    };
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!everything_seen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(run_tool(home, {"stop", "slow"}).code, 0);
    EXPECT_EQ(survivor.wait_exit(10s), 0);

    auto second = complete_messages(survivor.out(), size);
    int repeated = 0;
    for (int k = 0; k < messages; ++k) {
        int times = (first.count(k) ? first[k] : 0) + (second.count(k) ? second[k] : 0);
        EXPECT_GE(times, 1) << "message " << k << " was lost";
        EXPECT_LE(times, 2) << "message " << k;
        if (times > 1) ++repeated;
    }
    EXPECT_LE(repeated, 1) << "only the message in flight may be handed over twice";
    EXPECT_EQ(pending(home, "slow"), 0u);
}

// ---- cleanup racing a sender ------------------------------------------------------------------------------

TEST(MivoHandOverFaults, CleanupNeverRemovesAMessageASenderWasToldWasSent) {
    TempHome home;
    std::mt19937 random(2026);
    int acknowledged = 0;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A perch whose owner is gone (pid 999999): exactly what cleanup removes when nothing is queued.
        home.lay_perch("t",
                       R"({"mivo_id":"t","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
                       R"("session_id":"","state":"listener"})",
                       true);
        ToolRun sent, cleaned;
        auto delay = std::chrono::microseconds(random() % 3000);
        std::thread sender([&] { sent = run_tool(home, {"send", "t", "sndr"}, {.input = "round\n"}); });
        std::this_thread::sleep_for(delay);
        std::thread cleaner([&] { cleaned = run_tool(home, {"cleanup-session"}); });
        sender.join();
        cleaner.join();
        EXPECT_EQ(cleaned.code, 0) << cleaned.err;
        if (sent.code == 0 && contains(sent.err, "SENT:t")) {
            ++acknowledged;
            EXPECT_EQ(pending(home, "t"), 1u) << "acknowledged, then removed; cleanup said: " << cleaned.err;
        } else {
            EXPECT_NE(sent.code, 0) << sent.err;  // refused: the perch was gone by then
        }
        fs::remove_all(home.perch("t"));
    }
    EXPECT_GT(acknowledged, 0);
}

#ifndef _WIN32
// The race above in slow motion. A rename finds the directory it renames into before it acts, so a sender
// amid its rename holds the store's lock shared; here the test holds it, as such a sender paused there
// would. A cleanup must leave the perch alone meanwhile, and remove it once the lock is free.
TEST(MivoHandOverFaults, CleanupLeavesAPerchAloneWhileASenderIsPuttingAMessageIn) {
    TempHome home;
    home.lay_perch("t",
                   R"({"mivo_id":"t","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
                   R"("session_id":"","state":"listener"})",
                   true);
    int lock = ::open((home.ulm() / "mivoery" / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    ASSERT_EQ(::flock(lock, LOCK_SH), 0) << std::strerror(errno);
    ToolRun held = run_tool(home, {"cleanup-session"});
    EXPECT_TRUE(fs::is_directory(home.perch("t"))) << held.err;
    EXPECT_TRUE(contains(held.err, "CLEANED:0")) << held.err;
    ::close(lock);
    ToolRun freed = run_tool(home, {"cleanup-session"});
    EXPECT_FALSE(fs::exists(home.perch("t"))) << freed.err;
    EXPECT_TRUE(contains(freed.err, "REMOVED:t")) << freed.err;
}
#endif

TEST(MivoHandOverFaults, APerchACleanupWasKilledWithIsPutBackByTheNext) {
    TempHome home;
    ASSERT_EQ(run_tool(home, {"setup", "t"}).code, 0);
    ASSERT_EQ(run_tool(home, {"deliver", "t", "sndr"}, {.input = "kept\n"}).code, 0);
    // As a cleanup (pid 999999, gone) leaves it when killed between taking the perch aside and looking in.
    fs::rename(home.perch("t"), home.ulm() / "mivoery" / ".aside-t-999999-0");
    EXPECT_EQ(run_tool(home, {"list", "--all"}).out, "") << "a perch taken aside is no perch";
    ToolRun cleaned = run_tool(home, {"cleanup-session"});
    EXPECT_EQ(cleaned.code, 0);
    ASSERT_EQ(run_tool(home, {"setup", "t"}).code, 0);
    EXPECT_EQ(run_tool(home, {"poll", "t", "--once"}).out, framed("sndr", "kept\n"));
}

// ---- who may wake a poll ----------------------------------------------------------------------------------

#ifndef _WIN32
// Connects to the loopback `port`, says `words` and hangs up.
void knock_with(std::uint16_t port, const std::string& words) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    if (!words.empty()) {
        ASSERT_EQ(::send(fd, words.data(), words.size(), MSG_NOSIGNAL), static_cast<ssize_t>(words.size()));
    }
    ::close(fd);
}

TEST(MivoHandOverFaults, OnlyAKnockCarryingThePollsTokenWakesIt) {
    TempHome home;
    Background poll(home, {"poll", "guarded", "--setup", "--once"});
    ASSERT_TRUE(poll.wait_for_err("WAITING:guarded", 10s)) << poll.err();
    ASSERT_EQ(run_tool(home, {"send", "guarded", "notifier", "--deferred"}, {.input = "not yet\n"}).code, 0);

    fs::path wake_dir = home.perch("guarded") / "wake";
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(wake_dir))
        if (entry.path().filename().string()[0] != '.') entries.push_back(entry.path());
    ASSERT_EQ(entries.size(), 1u);
    auto port = static_cast<std::uint16_t>(std::stoi(entries[0].filename().string()));
    // The token is for the owner's eyes only, and so is every directory on the way to it.
    struct stat info;
    ASSERT_EQ(::stat(entries[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const fs::path& dir : {home.ulm() / "mivoery", home.perch("guarded"), wake_dir}) {
        ASSERT_EQ(::stat(dir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u) << dir;
    }

    for (const std::string& words : {std::string(), std::string("wake up"), std::string(32, '0')})
        knock_with(port, words);
    EXPECT_EQ(poll.wait_exit(1500ms), std::nullopt) << "woken by a stranger: " << poll.out();
    EXPECT_EQ(poll.out(), "");

    std::ifstream token_file(entries[0], std::ios::binary);
    std::string token((std::istreambuf_iterator<char>(token_file)), {});
    knock_with(port, token);
    EXPECT_EQ(poll.wait_exit(10s), 0);
    EXPECT_EQ(poll.out(), framed("notifier", "not yet\n"));
}
#endif

}  // namespace
}  // namespace mivo_test
