#include "harness_fixture.h"

#include <array>
#include <regex>
#include <sstream>
#include <system_error>

namespace harness_test {

HarnessRun run(suite::CheckRegistry registry, const std::vector<std::string>& args, const RunSetup& setup) {
    HarnessRun result;
    std::size_t writes = 0;
    suite::HarnessIo io;
    io.out = [&](std::string_view text) {
        if (setup.out_fails_after && writes >= *setup.out_fails_after)
            throw std::system_error(std::make_error_code(std::errc::broken_pipe));
        ++writes;
        result.out.append(text);
    };
    io.err = [&](std::string_view text) { result.err.append(text); };
    io.env = [&](const std::string& name) -> std::optional<std::string> {
        auto found = setup.env.find(name);
        if (found == setup.env.end()) return std::nullopt;
        return found->second;
    };
    io.stdout_is_terminal = setup.terminal;
    io.hardware_threads = setup.hardware_threads;
    if (setup.fresh_seed) io.fresh_seed = [seed = *setup.fresh_seed] { return seed; };
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    result.status = suite::run_harness(registry, words, io);
    return result;
}

std::string normalise(const std::string& text) {
    static const std::regex finished(R"(finished in \d+\.\d\ds)");
    static const std::regex exec_time(R"(<\d+\.\d{3}s>)");
    static const std::regex header(R"(\(\d+\) panicked at [^\n]*:\d+:\d+:)");
    std::string out = std::regex_replace(text, finished, "finished in T");
    out = std::regex_replace(out, exec_time, "<Ts>");
    return std::regex_replace(out, header, "(ID) panicked at LOC:");
}

namespace {
void pass() {}

constexpr std::array fake_rows = {
    suite::integration_check("deferred_send_does_not_wake_idle_poll", 382, pass),
    suite::integration_check("native_cleanup_session_empty", 135, pass),
    suite::integration_check("native_deliver", 165, pass),
    suite::integration_check("native_deliver_no_target", 196, pass),
    suite::integration_check("native_deliver_with_both_args_backward_compat", 615, pass),
    suite::integration_check("native_deliver_without_from_arg_resolution_error", 576, pass),
    suite::integration_check("native_list_empty", 59, pass),
    suite::integration_check("native_live_commune_with_explicit_id", 748, pass),
    suite::integration_check("native_live_commune_without_self_id_resolution_error", 725, pass),
    suite::integration_check("native_live_psyche_download_without_self_id_resolution_error", 779, pass),
    suite::integration_check("native_live_signoff_with_true_as_first_arg", 809, pass),
    suite::integration_check("native_poll_and_deliver", 324, pass),
    suite::integration_check("native_reboot_without_id_resolution_error", 698, pass),
    suite::integration_check("native_reply", 220, pass),
    suite::integration_check("native_reply_without_my_id_resolution_error", 648, pass),
    suite::integration_check("native_send_without_from_resolution_error", 673, pass),
    suite::integration_check("native_session_resume_empty", 150, pass),
    suite::integration_check("native_session_resume_skip_worker", 270, pass),
    suite::integration_check("native_setup", 80, pass),
    suite::integration_check("native_spool_fallback", 523, pass),
    suite::integration_check("native_stop_all", 117, pass),
    suite::integration_check("native_stop_nonexistent", 100, pass),
};
}  // namespace

suite::CheckRegistry fake_suite() { return fake_rows; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace harness_test
