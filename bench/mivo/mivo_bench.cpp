// Figures for the stand-in tool, each measured on the built executable as users run it:
//   WakeLatency      end of a normal send -> the waiting poll has exited       (manual time, per run)
//   DeliverQueued    one `deliver` process run to an online perch with a queue (manual time, per run)
//   IdlePollCpu      CPU a waiting poll uses over 5 s (counters cpu_total_ms, cpu_idle_ms)
//   ProcessStartBaseline  /bin/true started and reaped the same way, for scale
//   Drain10k         one `poll --once` handing over 10,000 queued messages      (manual time, per run)
//   PeakRss/<MiB>    peak resident memory of one `deliver` and one `poll --once` of a body of that size
//                    (counters deliver_peak_rss_mib, poll_peak_rss_mib; Linux, sampled VmHWM)
// Run with --benchmark_repetitions to get medians, e.g. the command in the closing notes of the tool.
#include "tool_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>

#ifdef __unix__
#include "spawn_posix.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace mivo_test;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// CPU time of a live process in milliseconds, from the scheduler's nanosecond account; -1 when unavailable.
double cpu_ms(std::uint64_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    if (!(in >> ns)) return -1;
    return ns / 1e6;
}

void WakeLatency(benchmark::State& state) {
    TempHome home;
    for (auto _ : state) {
        Background poll(home, {"poll", "waker", "--setup", "--once"});
        if (!poll.wait_for_err("WAITING:waker", 10s)) {
            state.SkipWithError("poll did not start waiting");
            return;
        }
        ToolRun sent = run_tool(home, {"send", "waker", "bench"}, {.input = "wake up\n"});
        Clock::time_point sent_at = Clock::now();
        auto code = poll.wait_exit(10s);
        Clock::time_point exited_at = Clock::now();
        if (sent.code != 0 || code != 0) {
            state.SkipWithError("send or poll failed");
            return;
        }
        state.SetIterationTime(seconds_between(sent_at, exited_at));
    }
}
BENCHMARK(WakeLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void DeliverQueued(benchmark::State& state) {
    TempHome home;
    run_tool(home, {"setup", "queue"});
    for (int i = 0; i < 100; ++i) run_tool(home, {"deliver", "queue", "warmup"}, {.input = "queued\n"});
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        ToolRun run = run_tool(home, {"deliver", "queue", "bench"}, {.input = "one more message\n"});
        Clock::time_point end = Clock::now();
        if (run.code != 0) {
            state.SkipWithError("deliver failed");
            return;
        }
        state.SetIterationTime(seconds_between(start, end));
    }
}
BENCHMARK(DeliverQueued)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// What starting any process costs from this harness on this machine: the floor under every per-run figure.
void ProcessStartBaseline(benchmark::State& state) {
    for (auto _ : state) {
        platform::SpawnRequest request{"/bin/true",          {}, {}, platform::Stdio::null, platform::Stdio::null,
                                       platform::Stdio::null};
        std::error_code ec;
        Clock::time_point start = Clock::now();
        auto child = platform::Child::spawn(request, ec);
        if (!child) {
            state.SkipWithError("no /bin/true here");
            return;
        }
        child->wait(std::nullopt, ec);
        state.SetIterationTime(seconds_between(start, Clock::now()));
    }
}
BENCHMARK(ProcessStartBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void IdlePollCpu(benchmark::State& state) {
    TempHome home;
    for (auto _ : state) {
        Background poll(home, {"poll", "idle", "--setup"});
        if (!poll.wait_for_err("WAITING:idle", 10s)) {
            state.SkipWithError("poll did not start waiting");
            return;
        }
        double at_start = cpu_ms(poll.pid());
        std::this_thread::sleep_for(5s);
        double at_end = cpu_ms(poll.pid());
        if (at_start < 0 || at_end < 0) {
            state.SkipWithError("no /proc/<pid>/schedstat here");
            return;
        }
        state.counters["cpu_total_ms"] = at_end;
        state.counters["cpu_idle_ms"] = at_end - at_start;
        run_tool(home, {"stop", "idle"});
        poll.wait_exit(10s);
    }
}
BENCHMARK(IdlePollCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

void Drain10k(benchmark::State& state) {
    constexpr int messages = 10000;
    TempHome home;
    run_tool(home, {"setup", "drain"});
    fs::path inbox = home.perch("drain") / "inbox";
    std::uint64_t stamp = 1'000'000'000'000'000'000ULL;
    for (auto _ : state) {
        // Queued as senders leave them (see store.h for the layout), without paying 10,000 process starts
        // and syncs just to set the scene.
        for (int i = 0; i < messages; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "%020llu-%010d-%08d.msg", static_cast<unsigned long long>(stamp++), 1, i);
            std::ofstream(inbox / name, std::ios::binary)
                << stored_message("bench", "message number " + std::to_string(i) + "\n");
        }
#ifdef __unix__
        ::sync();  // the hand-over should not compete with the write-back of its own setup
#endif
        Clock::time_point start = Clock::now();
        ToolRun run = run_tool(home, {"poll", "drain", "--once"});
        Clock::time_point end = Clock::now();
        if (run.code != 0 || run.out.find("message number 9999\n") == std::string::npos || !fs::is_empty(inbox)) {
            state.SkipWithError("poll did not hand everything over");
            return;
        }
        state.SetIterationTime(seconds_between(start, end));
    }
}
BENCHMARK(Drain10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef __linux__
// Runs the tool with standard input from `input` and standard output to /dev/null; returns its peak resident
// memory in MiB, or -1 when it failed.
double peak_rss_mib(const TempHome& home, const std::vector<std::string>& args, const std::string& input) {
    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    try {
        pid = spawn_tool(home, args, actions);
    } catch (const std::exception&) {
        return -1;
    }
    // wait4's ru_maxrss cannot serve: a child spawned with a shared address space carries the spawner's
    // peak into its own, so the figure would be ours. The kernel's high-water mark of the child's own
    // memory (VmHWM) is sampled instead until it exits; it only grows, so the last sample is the peak up to
    // a millisecond before the end.
    double peak_kib = 0;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak_kib = std::max(peak_kib, std::atof(line.c_str() + 6));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return peak_kib / 1024.0;
}

void PeakRss(benchmark::State& state) {
    const std::size_t mib = static_cast<std::size_t>(state.range(0));
    TempHome home;
    run_tool(home, {"setup", "big"});
    fs::path body = home.path() / "body";
    {
        std::ofstream out(body, std::ios::binary);
        std::string chunk(1 << 20, 'b');
        for (std::size_t i = 0; i < mib; ++i) out << chunk;
    }
    for (auto _ : state) {
        double deliver = peak_rss_mib(home, {"deliver", "big", "bench"}, body.string());
        double poll = peak_rss_mib(home, {"poll", "big", "--once"}, "/dev/null");
        if (deliver < 0 || poll < 0) {
            state.SkipWithError("deliver or poll failed");
            return;
        }
        state.counters["deliver_peak_rss_mib"] = deliver;
        state.counters["poll_peak_rss_mib"] = poll;
    }
}
BENCHMARK(PeakRss)->Arg(1)->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
