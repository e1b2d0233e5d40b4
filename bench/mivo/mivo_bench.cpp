// Figures for the stand-in tool, each measured on the built executable as users run it:
//   WakeLatency      end of a normal send -> the waiting poll has exited       (manual time, per run)
//   DeliverQueued    one `deliver` process run to an online perch with a queue (manual time, per run)
//   IdlePollCpu      CPU a waiting poll uses over 5 s (counters cpu_total_ms, cpu_idle_ms)
//   ProcessStartBaseline  /bin/true started and reaped the same way, for scale
//   Drain10k         one `poll --once` handing over 10,000 queued messages      (manual time, per run)
//   PeakRss/<MiB>    peak resident memory of one `deliver` and one `poll --once` of a body of that size
//                    (counters deliver_peak_rss_mib, poll_peak_rss_mib; Linux, sampled VmHWM)
//   Chaos/<n>        n messages from 8 senders while senders, polls and cleanups are killed with SIGKILL and
//                    polls stopped at random (counters lost, duplicates, unexplained_duplicates; Linux)
// Run with --benchmark_repetitions to get medians, e.g. the command in the closing notes of the tool.
#include "tool_harness.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#ifdef __unix__
#include "spawn_posix.h"

#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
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

// Every complete message "__REPLY_TO__:<sender>\n<body>" in a poll's output, in order; bodies are one line.
std::vector<std::string> chaos_bodies(const std::string& out) {
    std::vector<std::string> bodies;
    const std::string marker = "__REPLY_TO__:";
    for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        std::size_t sender_end = out.find('\n', at);
        if (sender_end == std::string::npos) break;
        std::size_t body_end = out.find('\n', sender_end + 1);
        if (body_end == std::string::npos) break;  // cut short by a kill
        bodies.push_back(out.substr(sender_end + 1, body_end - sender_end - 1));
    }
    return bodies;
}

// Senders, polls, cleanups and stops all at once on one perch, each killed with SIGKILL at random moments, and
// restarted. Afterwards every acknowledged message (its sender exited 0) must have come out: counter `lost`.
// A message may come out twice only when a poll was killed while handing it over, so it is the last one a
// killed poll printed: `duplicates` counts all repeats, `unexplained_duplicates` those that are not that kind.
void Chaos(benchmark::State& state) {
    constexpr int senders = 8;
    const int per_sender = static_cast<int>(state.range(0)) / senders;
    TempHome home;
    // The record names a process that is gone, so cleanup-session removes the perch whenever it is idle.
    const std::string record = R"({"mivo_id":"c","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z",)"
                               R"("session_id":"","state":"listener"})";
    home.lay_perch("c", record, true);
    for (auto _ : state) {
        std::mutex mutex;
        std::vector<std::string> acknowledged;
        // Senders are killed through a pidfd taken while they cannot have been reaped: a pid reused by another
        // process (a poll) is never hit.
        std::map<pid_t, int> running_senders;
        // A sender's status can be unknown: a pid reused by one of ours may be reaped by the process layer
        // when it tidies up after a child of its own that had the same pid. Such a send counts as not acknowledged.
        std::atomic<int> sender_kills{0}, poll_kills{0}, cleanup_kills{0}, stops{0}, refused{0}, unknown_status{0};
        std::atomic<bool> senders_done{false};

        struct PollRun {
            std::unique_ptr<Background> poll;
            bool killed = false;
        };
        std::vector<PollRun> finished;  // every poll that ended, with how
        std::vector<std::unique_ptr<Background>> polls;
        auto start_poll = [&] {
            polls.push_back(std::make_unique<Background>(home, std::vector<std::string>{"poll", "c", "--setup"}));
        };
        for (int i = 0; i < 2; ++i) start_poll();

        std::vector<std::thread> threads;
        for (int s = 0; s < senders; ++s) {
            threads.emplace_back([&, s] {
                fs::path body_file = home.path() / ("body-" + std::to_string(s));
                for (int m = 0; m < per_sender; ++m) {
                    std::string body = "s" + std::to_string(s) + "-m" + std::to_string(m);
                    std::ofstream(body_file, std::ios::binary | std::ios::trunc) << body << "\n";
                    FileActions actions;
                    posix_spawn_file_actions_addopen(actions.get(), 0, body_file.c_str(), O_RDONLY, 0);
                    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
                    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
                    pid_t pid = spawn_tool(home, {"send", "c", "sender" + std::to_string(s)}, actions);
                    {
                        std::lock_guard lock(mutex);
                        running_senders[pid] = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                    }
                    // Ended but not yet reaped, so its pid cannot be reused while the killer may still pick it.
                    // Its status is read here and nowhere else: a status that cannot be read counts as no
                    // acknowledgement, never as exit code 0.
                    siginfo_t info{};
                    int waited;
                    while ((waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT)) != 0 &&
                           errno == EINTR) {}
                    std::lock_guard lock(mutex);
                    if (running_senders[pid] >= 0) ::close(running_senders[pid]);
                    running_senders.erase(pid);
                    wait_for_exit(pid);
                    bool sent = waited == 0 && info.si_code == CLD_EXITED && info.si_status == 0;
                    if (sent) acknowledged.push_back(body);
                    if (waited != 0) ++unknown_status;
                    else ++refused;
                }
            });
        }
        std::thread cleaner([&] {
            std::mt19937 random(7);
            while (!senders_done) {
                Background cleanup(home, {"cleanup-session"});
                if (random() % 4 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                    cleanup.kill();
                    ++cleanup_kills;
                }
                cleanup.wait_exit(30s);
                std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
            }
        });
        std::mt19937 random(2026);
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (acknowledged.size() + static_cast<std::size_t>(refused) >=
                    static_cast<std::size_t>(senders * per_sender))
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 40));
            int what = static_cast<int>(random() % 10);
            if (what < 4) {
                std::lock_guard lock(mutex);
                if (!running_senders.empty()) {
                    auto it = running_senders.begin();
                    std::advance(it, random() % running_senders.size());
                    if (it->second >= 0) ::syscall(SYS_pidfd_send_signal, it->second, SIGKILL, nullptr, 0);
                    ++sender_kills;
                }
            } else if (what < 7) {
                std::size_t victim = random() % polls.size();
                polls[victim]->kill();
                polls[victim]->wait_exit(30s);
                finished.push_back({std::move(polls[victim]), true});
                polls.erase(polls.begin() + static_cast<std::ptrdiff_t>(victim));
                ++poll_kills;
                start_poll();
            } else if (what < 8) {
                run_tool(home, {"stop", "c"});
                ++stops;
            }
            // Polls that ended on their own (stopped, or their perch removed) are started again.
            for (std::size_t i = 0; i < polls.size();) {
                if (polls[i]->wait_exit(0ms)) {
                    finished.push_back({std::move(polls[i]), false});
                    polls.erase(polls.begin() + static_cast<std::ptrdiff_t>(i));
                    start_poll();
                } else {
                    ++i;
                }
            }
        }
        for (std::thread& thread : threads) thread.join();
        senders_done = true;
        cleaner.join();
        // Then, undisturbed: the polls stop, a cleanup puts back what a killed cleanup left aside, and one last
        // poll hands over whatever is still queued (WAITING: its first hand-over is done).
        run_tool(home, {"stop", "c"});
        for (auto& poll : polls) {
            poll->wait_exit(30s);
            finished.push_back({std::move(poll), false});
        }
        polls.clear();
        run_tool(home, {"cleanup-session"});
        auto last = std::make_unique<Background>(home, std::vector<std::string>{"poll", "c", "--setup"});
        if (!last->wait_for_err("WAITING:c", 60s)) state.SkipWithError("the last poll did not finish");
        run_tool(home, {"stop", "c"});
        last->wait_exit(30s);
        finished.push_back({std::move(last), false});

        std::map<std::string, int> seen;
        std::set<std::string> in_flight_when_killed;
        for (const PollRun& run : finished) {
            if (!run.poll) continue;
            std::vector<std::string> bodies = chaos_bodies(run.poll->out());
            for (const std::string& body : bodies) ++seen[body];
            if (run.killed && !bodies.empty()) in_flight_when_killed.insert(bodies.back());
        }
        int lost = 0, duplicates = 0, unexplained = 0;
        for (const std::string& body : acknowledged) {
            if (seen[body] > 0) continue;
            ++lost;
            std::fprintf(stderr, "lost: %s\n", body.c_str());
        }
        for (const auto& [body, count] : seen) {
            if (count <= 1) continue;
            duplicates += count - 1;
            if (!(count == 2 && in_flight_when_killed.count(body))) unexplained += count - 1;
        }
        state.counters["messages"] = senders * per_sender;
        state.counters["acknowledged"] = static_cast<double>(acknowledged.size());
        state.counters["handed_over_distinct"] = static_cast<double>(seen.size());
        state.counters["lost"] = lost;
        state.counters["duplicates"] = duplicates;
        state.counters["unexplained_duplicates"] = unexplained;
        state.counters["sender_kills"] = sender_kills.load();
        state.counters["poll_kills"] = poll_kills.load();
        state.counters["cleanup_kills"] = cleanup_kills.load();
        state.counters["stops"] = stops.load();
        state.counters["sender_status_unknown"] = unknown_status.load();
        if (lost > 0 || unexplained > 0) {
            static std::string why;
            why = "a promise was broken: " + std::to_string(lost) + " acknowledged messages lost, " +
                  std::to_string(unexplained) + " duplicates not of the allowed kind (of " +
                  std::to_string(acknowledged.size()) + " acknowledged)";
            state.SkipWithError(why.c_str());
        }
    }
}
BENCHMARK(Chaos)->Arg(5200)->Unit(benchmark::kSecond)->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
