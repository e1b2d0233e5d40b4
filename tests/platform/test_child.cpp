// Commands, one per run:
//   args A B ...        writes each argument as "<length>:<bytes>;" to standard output
//   exit N              exits with status N
//   env NAME ...        writes "NAME=value\n" or "NAME unset\n" for each name
//   cat                 copies standard input to standard output
//   flood N             writes N bytes to standard output and N to standard error, interleaved
//   sleep MS            sleeps, then exits 0
//   say TEXT MS         writes TEXT to standard output, then sleeps
//   sleep-say MS TEXT   sleeps, then writes TEXT to standard output
//   grandchild MS       starts "sleep MS" with this child's output streams, says "started\n", sleeps
//   daemon MS           starts "sleep MS" with this child's output streams, says "started\n", exits 0
//   spawner MS          starts "sleep MS" as the suite starts a tool (platform::Child, its output streams
//                       inherited), says "started\n", sleeps
//   crash               dies of an access violation / segmentation fault
#include "test_child.h"

#include "platform/env.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Bytes that differ between the two streams and along them, so a mix-up or a lost chunk shows.
char flood_byte(std::size_t i, bool err) { return static_cast<char>('a' + (i * 7 + (err ? 3 : 0)) % 26); }

// A real crash, also in sanitizer builds: UBSan would turn the null store into a report and exit 1, and ASan
// would catch the fault in its own handler; the default handler lets the fault end the process.
[[gnu::no_sanitize("undefined")]] void crash() {
    std::signal(SIGSEGV, SIG_DFL);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

}  // namespace

int run_test_child(const std::vector<std::string>& args) {
    if (args.size() < 2) return 100;
    const std::string& command = args[1];
    if (command == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) out(std::to_string(args[i].size()) + ":" + args[i] + ";");
        return 0;
    }
    if (command == "exit" && args.size() == 3) return std::stoi(args[2]);
    if (command == "env") {
        for (std::size_t i = 2; i < args.size(); ++i) {
            auto value = platform::get_env(args[i]);
            out(value ? args[i] + "=" + *value + "\n" : args[i] + " unset\n");
        }
        return 0;
    }
    if (command == "cat") {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) std::fwrite(buffer, 1, n, stdout);
        std::fflush(stdout);
        return std::ferror(stdin) ? 1 : 0;
    }
    if (command == "flood" && args.size() == 3) {
        std::size_t total = std::stoul(args[2]);
        std::string chunk;
        for (std::size_t at = 0; at < total; at += chunk.size()) {
            for (bool err : {false, true}) {
                chunk.clear();
                for (std::size_t i = at; i < total && chunk.size() < 4096; ++i) chunk.push_back(flood_byte(i, err));
                std::fwrite(chunk.data(), 1, chunk.size(), err ? stderr : stdout);
            }
        }
        std::fflush(stdout);
        std::fflush(stderr);
        return 0;
    }
    if (command == "sleep" && args.size() == 3) {
        platform::sleep_ms(static_cast<unsigned>(std::stoul(args[2])));
        return 0;
    }
    if (command == "say" && args.size() == 4) {
        out(args[2]);
        platform::sleep_ms(static_cast<unsigned>(std::stoul(args[3])));
        return 0;
    }
    if (command == "sleep-say" && args.size() == 4) {
        platform::sleep_ms(static_cast<unsigned>(std::stoul(args[2])));
        out(args[3]);
        return 0;
    }
    if (command == "grandchild" && args.size() == 3) {
        // Started the way a tool starts its helpers, sharing this child's output streams.
        if (!start_grandchild(args[0], {"sleep", args[2]})) return 2;
        out("started\n");
        platform::sleep_ms(static_cast<unsigned>(std::stoul(args[2])));
        return 0;
    }
    if (command == "daemon" && args.size() == 3) {
        if (!start_grandchild(args[0], {"sleep", args[2]})) return 2;
        out("started\n");
        return 0;
    }
    if (command == "spawner" && args.size() == 3) {
        platform::SpawnRequest request;
        request.program = args[0];
        request.arguments = {"sleep", args[2]};
        request.stdin_mode = platform::Stdio::null;
        request.stdout_mode = platform::Stdio::inherit;
        request.stderr_mode = platform::Stdio::inherit;
        std::error_code ec;
        std::optional<platform::Child> tool = platform::Child::spawn(request, ec);
        if (!tool) return 2;
        out("started\n");
        platform::sleep_ms(static_cast<unsigned>(std::stoul(args[2])));
        return 0;
    }
    if (command == "crash") {
        crash();
        return 0;
    }
    return 100;
}
