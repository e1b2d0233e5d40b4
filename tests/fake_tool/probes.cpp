// `fake_mivo probe ...`: behaviours no real tool has on purpose, for the runner's own tests (exit codes,
// signals, large output, echoing input, showing the environment, the arguments and open descriptors).
#include "tests/fake_tool/fake_parts.h"
#include "tests/fake_tool/fake_protocol.h"

#include "platform/thread.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tool {

namespace {

void out(std::string_view bytes) { write_stream(stdout, bytes); }

std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

int run_probe(const std::vector<std::string>& args) {
    const std::string what = args.empty() ? "" : args[0];
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (what == "exit") return std::stoi(arg(1));  // without reading standard input
    if (what == "signal") end_by_signal(std::stoi(arg(1)));
    if (what == "echo") {
        out(standard_input());
        return 0;
    }
    if (what == "spew") {
        // Alternating chunks, so that both pipes fill up while the other is being written.
        std::string o = numbered_lines('O', std::stoul(arg(1)));
        std::string e = numbered_lines('E', std::stoul(arg(2)));
        constexpr std::size_t chunk = 4096;
        for (std::size_t at = 0; at < o.size() || at < e.size(); at += chunk) {
            if (at < o.size()) out(std::string_view(o).substr(at, chunk));
            if (at < e.size()) write_stream(stderr, std::string_view(e).substr(at, chunk));
        }
        return 0;
    }
    if (what == "bytes") {
        out(from_hex(arg(1)));
        write_stream(stderr, from_hex(arg(2)));
        return 0;
    }
    if (what == "env") {
        // Every entry of each name, so a doubled variable would show twice.
        const std::vector<std::string> entries = environment_entries();
        for (std::size_t i = 1; i < args.size(); ++i) {
            std::string prefix = args[i] + "=";
            bool found = false;
            for (const std::string& entry : entries) {
                if (entry.starts_with(prefix)) {
                    out(entry + "\n");
                    found = true;
                }
            }
            if (!found) out(args[i] + " unset\n");
        }
        return 0;
    }
    if (what == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) out(std::to_string(args[i].size()) + ":" + args[i] + "\n");
        return 0;
    }
    if (what == "cwd") {
        out(std::filesystem::current_path().string() + "\n");
        return 0;
    }
    if (what == "fds") {
        for (int fd : extra_descriptors()) out("fd " + std::to_string(fd) + "\n");
        return 0;
    }
    if (what == "wait-for") {
        // probe wait-for GATE MAX_SECONDS [STARTED]: announce the start, then wait until GATE exists;
        // exit 0 when it came, 3 when MAX_SECONDS passed first.
        if (!arg(3).empty()) std::ofstream(arg(3), std::ios::binary).flush();
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(arg(2)));
        while (!std::filesystem::exists(arg(1))) {
            if (std::chrono::steady_clock::now() > give_up) return 3;
            platform::sleep_ms(10);
        }
        return 0;
    }
    write_stream(stderr, "fake_mivo: unknown probe\n");
    return 2;
}

}  // namespace fake_tool
