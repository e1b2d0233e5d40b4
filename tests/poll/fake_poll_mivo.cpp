// A fake of the tool for the poll tests, two programs in one.
//
// `fake_poll_mivo child STEP...` is a scripted child for the tests of the poll child itself; each step is one of
//   out:TEXT  err:TEXT   write TEXT (with \n, \r, \\ and \xHH escapes) to standard output / error, flushed
//   gate:PATH            wait until PATH exists        touch:PATH   create PATH
//   sleep:MS             pause                         exit:N       end with exit code N
//   spew:MIB             write MIB MiB to both streams, interleaved in chunks
//   outbulk:MIB          write MIB MiB to standard output alone
//   orphan:SECONDS       leave a grandchild holding both output streams for SECONDS, outside our process group
//   hang                 never end
//
// Otherwise it is a tiny but correct mivo for setup, deliver, send (with --deferred) and poll (with --setup and
// --once), keeping each perch's messages as files under ULM_HOME; FAKE_POLL_MODE selects one fault at a time.
#include "platform/process.h"
#include "platform/thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string g_self;  // our own path, to start the grandchild of `orphan`

void write_to(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}
void out(std::string_view bytes) { write_to(stdout, bytes); }
void err(std::string_view bytes) { write_to(stderr, bytes); }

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

void leave_orphan(const std::string& seconds) {
    platform::SpawnRequest request;
    request.program = g_self;
    request.arguments = {"child", "sleep:" + std::to_string(std::stoul(seconds) * 1000)};
    request.stdin_mode = platform::Stdio::null;
    request.stdout_mode = platform::Stdio::inherit;
    request.stderr_mode = platform::Stdio::inherit;
    std::error_code ec;
    if (!platform::Child::spawn(request, ec)) {
        err("cannot start the grandchild: " + ec.message() + "\n");
        std::exit(70);
    }
}

int run_child(const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
        std::size_t colon = step.find(':');
        std::string verb = step.substr(0, colon);
        std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (verb == "out") {
            out(unescape(arg));
        } else if (verb == "err") {
            err(unescape(arg));
        } else if (verb == "gate") {
            while (!fs::exists(arg)) platform::sleep_ms(5);
        } else if (verb == "touch") {
            std::ofstream(arg).flush();
        } else if (verb == "sleep") {
            platform::sleep_ms(static_cast<unsigned>(std::stoul(arg)));
        } else if (verb == "exit") {
            return std::stoi(arg);
        } else if (verb == "spew") {
            std::string chunk(4096, '\0');
            for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
            std::size_t chunks = std::stoul(arg) * 1024 * 1024 / chunk.size();
            for (std::size_t i = 0; i < chunks; ++i) {
                std::fwrite(chunk.data(), 1, chunk.size(), stdout);
                std::fwrite(chunk.data(), 1, chunk.size(), stderr);
            }
            std::fflush(stdout);
        } else if (verb == "outbulk") {
            std::string chunk(4096, 'o');
            std::size_t chunks = std::stoul(arg) * 1024 * 1024 / chunk.size();
            for (std::size_t i = 0; i < chunks; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
            std::fflush(stdout);
        } else if (verb == "orphan") {
            leave_orphan(arg);
        } else if (verb == "hang") {
            hang();
        } else {
            err("unknown step: " + step + "\n");
            return 64;
        }
    }
    return 0;
}

// ---- the fake tool ----

std::string g_mode;
bool mode_is(std::string_view mode) { return g_mode == mode; }

fs::path perch_dir(const std::string& id) {
    const char* state = std::getenv("ULM_HOME");
    return fs::path(state ? state : ".ulm") / "mivoery" / id;
}

std::string read_stdin() {
    std::ostringstream all;
    all << std::cin.rdbuf();
    return all.str();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_perch(const std::string& id) {
    fs::create_directories(perch_dir(id) / "inbox");
    fs::create_directories(perch_dir(id) / "deferred");
    std::ofstream(perch_dir(id) / "ready").flush();
}

// A message is a file: the sender on the first line, the body after it. Written aside, then renamed into
// place, so a poll never sees half a message.
void store(const std::string& id, const std::string& sender, const std::string& body, const char* queue) {
    static unsigned counter = 0;
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name = std::to_string(stamp) + "-" + std::to_string(counter++);
    fs::path aside = perch_dir(id) / ("." + name);
    {
        std::ofstream file(aside, std::ios::binary);
        file << sender << '\n' << body;
    }
    fs::rename(aside, perch_dir(id) / queue / name);
}

std::vector<fs::path> queued(const std::string& id, const char* queue) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(perch_dir(id) / queue)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

struct Message {
    std::string sender;
    std::string body;  // ends with a line feed
};

Message take(const fs::path& file) {
    std::string text = read_file(file);
    fs::remove(file);
    std::size_t lf = text.find('\n');
    Message message{text.substr(0, lf), lf == std::string::npos ? "" : text.substr(lf + 1)};
    if (message.body.empty() || message.body.back() != '\n') message.body.push_back('\n');
    return message;
}

void print(const Message& message) {
    if (mode_is("poll_body_on_stderr")) {
        err(message.body);
    } else if (mode_is("poll_reply_marker_only")) {
        out("__REPLY_TO__:" + message.sender + "\n");
    } else if (mode_is("poll_decorated")) {
        out(">> from " + message.sender + ": " + message.body.substr(0, message.body.size() - 1) + " <<\n");
    } else {
        out(message.body);
    }
}

int setup(const std::string& id) {
    make_perch(id);
    err("READY:" + id + "\n");
    return mode_is("setup_fails") ? 1 : 0;
}

int deliver(const std::vector<std::string>& args, bool deferred) {
    if (args.size() < 2) {
        err("Could not determine your perch\n");
        return 1;
    }
    const std::string& id = args[0];
    std::string body = read_stdin();
    if (!fs::exists(perch_dir(id) / "ready")) {
        err("NO_PERCH:" + id + "\n");
        return 1;
    }
    if (mode_is("deliver_refuses_without_poll") && !fs::exists(perch_dir(id) / "polling")) {
        err("NO_POLL:" + id + "\n");
        return 1;
    }
    if (deferred && mode_is("deferred_send_fails")) {
        err("deferred queue full\n");
        return 2;
    }
    if (!deferred && mode_is("normal_send_fails")) {
        err("normal queue full\n");
        return 4;
    }
    store(id, args[1], body, deferred ? "deferred" : "inbox");
    if (mode_is("sent_on_stdout")) {
        out("SENT:" + id + "\n");
    } else {
        err("SENT:" + id + "\n");
    }
    return mode_is("deliver_exits_3") ? 3 : 0;
}

int poll(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    const std::string& id = args[0];
    bool setup_first = std::find(args.begin(), args.end(), "--setup") != args.end();
    if (setup_first) make_perch(id);
    if (!fs::exists(perch_dir(id) / "ready")) {
        err("NO_PERCH:" + id + "\n");
        return 1;
    }
    std::ofstream(perch_dir(id) / "polling").flush();
    if (mode_is("poll_ends_early")) return 0;
    if (mode_is("poll_huge_line") || mode_is("poll_huge_line_never_wakes")) {
        // 32 MiB of one unfinished line: the next message printed completes it.
        std::string chunk(1024 * 1024, 'x');
        for (int i = 0; i < 32; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        std::fflush(stdout);
    }
    for (;;) {
        if (mode_is("poll_prints_deferred_at_once") || mode_is("poll_partial_deferred")) {
            for (const fs::path& file : queued(id, "deferred")) {
                Message message = take(file);
                if (mode_is("poll_partial_deferred")) {
                    out(message.body.substr(0, message.body.size() - 1));  // the line is left unfinished
                } else {
                    print(message);
                }
            }
        }
        std::vector<fs::path> inbox = queued(id, "inbox");
        if (!inbox.empty() && !mode_is("poll_never_wakes") && !mode_is("poll_huge_line_never_wakes")) {
            if (mode_is("poll_partial_deferred")) out("\n");
            std::vector<fs::path> deferred = queued(id, "deferred");
            if (mode_is("poll_no_drain")) deferred.clear();
            if (mode_is("poll_reversed")) {
                for (const fs::path& file : inbox) print(take(file));
                for (const fs::path& file : deferred) print(take(file));
            } else {
                for (const fs::path& file : deferred) print(take(file));
                for (const fs::path& file : inbox) print(take(file));
            }
            if (mode_is("poll_exit1_on_wake")) return 1;
            if (mode_is("poll_orphan")) leave_orphan("10");
            return 0;
        }
        platform::sleep_ms(20);
    }
}

int run_tool(const std::vector<std::string>& argv) {
    const char* mode = std::getenv("FAKE_POLL_MODE");
    g_mode = mode ? mode : "good";
    if (argv.empty()) return 2;
    std::vector<std::string> rest(argv.begin() + 1, argv.end());
    const std::string& command = argv[0];
    if (command == "setup" && !rest.empty()) return setup(rest[0]);
    if (command == "deliver") return deliver(rest, false);
    if (command == "send") {
        bool deferred = std::find(rest.begin(), rest.end(), "--deferred") != rest.end();
        std::erase(rest, "--deferred");
        return deliver(rest, deferred);
    }
    if (command == "poll") return poll(rest);
    if (command == "stop") return 0;
    err("Usage: mivo <command>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    // Bytes pass exactly: no line-end translation on our streams.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    g_self = argv[0];
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "child") return run_child({args.begin() + 1, args.end()});
        return run_tool(args);
    } catch (const std::exception& e) {
        err(std::string("fake_poll_mivo: ") + e.what() + "\n");
        return 70;
    }
}
