// Figures for the stand-in tool, each measured on the built executable as users run it:
//   WakeLatency      end of a normal send -> the waiting poll has exited       (manual time, per run)
//   DeliverQueued    one `deliver` process run to an online perch with a queue (manual time, per run)
//   IdlePollCpu      CPU a waiting poll uses over 5 s (counters cpu_total_ms, cpu_idle_ms)
//   ProcessStartBaseline  /bin/true started and reaped the same way, for scale
//   Drain10k         one `poll --once` handing over 10,000 queued messages      (manual time, per run)
// Run with --benchmark_repetitions to get medians, e.g. the command in the closing notes of the tool.
#include "tool_harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <thread>

#ifdef __unix__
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
        platform::SpawnRequest request{"/bin/true", {}, {}, platform::Stdio::null, platform::Stdio::null,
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
            std::ofstream(inbox / name, std::ios::binary) << "bench\nmessage number " << i << "\n";
        }
#ifdef __unix__
        ::sync();  // the hand-over should not compete with the write-back of its own setup
#endif
        Clock::time_point start = Clock::now();
        ToolRun run = run_tool(home, {"poll", "drain", "--once"});
        Clock::time_point end = Clock::now();
        if (run.code != 0 || run.out.find("message number 9999\n") == std::string::npos ||
            !fs::is_empty(inbox)) {
            state.SkipWithError("poll did not hand everything over");
            return;
        }
        state.SetIterationTime(seconds_between(start, end));
    }
}
BENCHMARK(Drain10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
