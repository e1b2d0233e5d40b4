// Peak memory of the suite against a tool that floods one stream:
//
//   flood_peak_rss [MIB...] [--suite PATH] [--artifacts]
//
// Runs `native_mivo_on_fake_tool --exact native_setup` with the fake in its flood-stderr mode, writing each given
// number of MiB (default 64 256 1024) to standard error, and prints the suite's peak resident memory for each,
// with its ratio to the bound on a captured stream (64 MiB). Past the bound the figure should stay flat: the
// kept stream, and the failure message that quotes it whole, about twice the bound. With --artifacts each
// size runs twice, without and with NATIVE_MIVO_ARTIFACTS (a fresh directory each time), and the line gives
// both peaks and their ratio: the records share the captured streams, but keep them until the folder is
// written, beside the message and the report that quote them. Exits 1 when a run does not end with the
// expected verdict, 2 on a bad command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr double bound_mib = 64;

struct Measured {
    long peak_kib = 0;
    int status = -1;
    double seconds = 0;
};

Measured run_once(const std::string& suite, unsigned long long mib, const std::string& artifacts = "") {
    std::vector<std::string> env_texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "FAKE_MIVO_", 10) != 0 && std::strncmp(*entry, "NATIVE_MIVO_ARTIFACTS=", 22) != 0)
            env_texts.emplace_back(*entry);
    }
    if (!artifacts.empty()) env_texts.push_back("NATIVE_MIVO_ARTIFACTS=" + artifacts);
    env_texts.push_back("FAKE_MIVO_MODE=flood-stderr");
    env_texts.push_back("FAKE_MIVO_FLOOD_BYTES=" + std::to_string(mib << 20));
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = suite, exact = "--exact", check = "native_setup";
    char* argv[] = {program.data(), exact.data(), check.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Measured measured;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
        return measured;
    }
    int raw = 0;
    rusage usage{};
    while (::wait4(pid, &raw, 0, &usage) < 0) {}
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peak_kib = usage.ru_maxrss;
    measured.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
    std::string suite = NATIVE_MIVO_ON_FAKE;
    std::vector<unsigned long long> sizes;
    bool with_artifacts = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--artifacts") {
            with_artifacts = true;
        } else if (word == "--suite" && i + 1 < argc) {
            suite = argv[++i];
        } else if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
            sizes.push_back(std::stoull(word));
        } else {
            std::fprintf(stderr, "usage: flood_peak_rss [MIB...] [--suite PATH] [--artifacts]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {64, 256, 1024};
    bool all_right = true;
    if (with_artifacts) {
        char pattern[] = "/tmp/flood_peak_rss.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        std::printf("%10s %16s %16s %8s\n", "written", "peak without", "peak with", "ratio");
        for (unsigned long long mib : sizes) {
            Measured without = run_once(suite, mib);
            Measured with = run_once(suite, mib, std::string(pattern) + "/artifacts-" + std::to_string(mib));
            bool expected = without.status == 101 && with.status == 101;
            all_right = all_right && expected;
            double a = static_cast<double>(without.peak_kib) / 1024.0, b = static_cast<double>(with.peak_kib) / 1024.0;
            std::printf("%6llu MiB %12.1f MiB %12.1f MiB %8.2f%s\n", mib, a, b, a > 0 ? b / a : 0.0,
                        expected ? "" : "  (unexpected status)");
        }
        std::string remove = std::string("rm -rf -- '") + pattern + "'";
        if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", pattern);
        return all_right ? 0 : 1;
    }
    std::printf("%10s %14s %16s %8s %9s\n", "written", "peak RSS", "x bound (64)", "status", "seconds");
    for (unsigned long long mib : sizes) {
        Measured m = run_once(suite, mib);
        // The check fails on its missing marker, whatever the size: 101.
        bool expected = m.status == 101;
        all_right = all_right && expected;
        double peak_mib = static_cast<double>(m.peak_kib) / 1024.0;
        std::printf("%6llu MiB %10.1f MiB %16.2f %8d %9.2f%s\n", mib, peak_mib, peak_mib / bound_mib, m.status,
                    m.seconds, expected ? "" : "  (unexpected status)");
    }
    return all_right ? 0 : 1;
}
