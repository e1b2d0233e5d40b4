// `fake_mivo child STEP...`: a scripted child for the tests of the poll child itself. Each step is one of
//   out:TEXT  err:TEXT   write TEXT (with \n, \r, \\ and \xHH escapes) to standard output / error, flushed
//   gate:PATH            wait until PATH exists        touch:PATH   create PATH
//   sleep:MS             pause                         exit:N       end with exit code N
//   spew:MIB             write MIB MiB to both streams, interleaved in chunks
//   outbulk:MIB          write MIB MiB to standard output alone
//   orphan:SECONDS       leave a grandchild holding both output streams for SECONDS, outside our process group
//   hang                 never end
#include "tests/fake_tool/fake_parts.h"

#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace fake_tool {

namespace {

std::string unescape(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            result.push_back(text[i]);
            continue;
        }
        char c = text[++i];
        if (c == 'n') {
            result.push_back('\n');
        } else if (c == 'r') {
            result.push_back('\r');
        } else if (c == 'x' && i + 2 < text.size()) {
            result.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            result.push_back(c);
        }
    }
    return result;
}

[[noreturn]] void hang() {
    for (;;) platform::sleep_ms(1000);
}

// MIB MiB in 4 KiB chunks, to standard output and (with `both`) standard error in turn, buffered as a tool's
// bulk output would be.
void bulk(std::size_t mib, char fill, bool both) {
    std::string chunk(4096, fill);
    if (both) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
    }
    std::size_t chunks = mib * 1024 * 1024 / chunk.size();
    for (std::size_t i = 0; i < chunks; ++i) {
        std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        if (both) std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    }
    std::fflush(stdout);
}

}  // namespace

int run_script(const std::string& self, const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
        std::size_t colon = step.find(':');
        std::string verb = step.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "out") {
            write_stream(stdout, unescape(arg));
        } else if (verb == "err") {
            write_stream(stderr, unescape(arg));
        } else if (verb == "gate") {
            while (!std::filesystem::exists(arg)) platform::sleep_ms(5);
        } else if (verb == "touch") {
            std::ofstream(arg).flush();
        } else if (verb == "sleep") {
            platform::sleep_ms(static_cast<unsigned>(std::stoul(arg)));
        } else if (verb == "exit") {
            return std::stoi(arg);
        } else if (verb == "spew") {
            bulk(std::stoul(arg), 'a', true);
        } else if (verb == "outbulk") {
            bulk(std::stoul(arg), 'o', false);
        } else if (verb == "orphan") {
            leave_sleeper(self, static_cast<unsigned>(std::stoul(arg)));
        } else if (verb == "hang") {
            hang();
        } else {
            write_stream(stderr, "unknown step: " + step + "\n");
            return 64;
        }
    }
    return 0;
}

}  // namespace fake_tool
