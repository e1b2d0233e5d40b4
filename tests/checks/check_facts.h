// Everything the tests of this folder know of each check, one row per check of the suite's registry and in its
// order (check_verdicts_test holds the two equal, so a check without a row fails there by name): the message
// its first run fails with when there is no tool, the runs the fake tool is given, and its verdict in each of
// the fake's faulty modes that concerns it. A new check is one row here; the tests take the rest from it.
#pragma once

#include "checks/deferred_wake.h"
#include "checks/delivery.h"
#include "checks/live.h"
#include "checks/perch_lifecycle.h"
#include "checks/poll_spool.h"
#include "checks/reply.h"
#include "checks/session.h"

#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace check_facts {

struct Check {
    std::string_view name;
    void (*run)();
};

// The name and the function of a check, from one word, so that they cannot disagree.
#define NATIVE_MIVO_CHECK(fn) \
    ::check_facts::Check { #fn, &::checks::fn }

// How a check ends in one of the fake's faulty modes (FAKE_MIVO_MODE).
struct Fault {
    std::string mode;
    std::optional<std::string> failure;  // the exact failure message; nullopt: the check rightly passes
};

struct CheckFacts {
    Check check;
    // The check talks to the tool through a poll child, which this fake cannot be: tests/poll judges it, and
    // the rest of the row stays empty.
    bool judged_by_poll_tests = false;
    // The failure of the first run when the tool path names nothing, before ": " and the system's error: the
    // run's start message, or the words of a preparing run that has none.
    std::string first_run_failure;
    // Every run the fake is given, in order, while MIVO_SESSION_ID is set in the suite's own environment. A
    // check whose runs end with `stop` after another command closes with those: the closing runs.
    std::vector<std::string> runs;
    std::vector<Fault> faults;  // the good mode is every check's, and passes
};

// The row of a check that tests/poll judges.
inline CheckFacts judged_by_poll_tests(Check check) {
    CheckFacts row;
    row.check = check;
    row.judged_by_poll_tests = true;
    return row;
}

inline void PrintTo(const CheckFacts& row, std::ostream* os) { *os << row.check.name; }

// The report of an exit-code expectation: actual code left, expected right.
inline std::string exit_code_failure(const std::string& message, int actual, int expected) {
    return "assertion `left == right` failed: " + message + "\n  left: " + std::to_string(actual) +
           "\n right: " + std::to_string(expected);
}

// One run as the fake logs it: "ARGS | session=VALUE | stdin=BYTES", the input's line feeds as `\n`.
enum class Session { kept, removed };
inline std::string tool_run(const std::string& args, Session session, const std::string& input = "") {
    return args + (session == Session::kept ? " | session=suite-session" : " | session=(unset)") + " | stdin=" + input;
}

// A gtest-safe name: letters, digits and underscores only.
inline std::string test_name(std::string text) {
    for (char& c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return text;
}

inline const std::vector<CheckFacts>& all_checks() {
    using enum Session;
    const std::optional<std::string> passes = std::nullopt;
    // The fake's own texts, as the failure messages quote them.
    const std::string resolution_error = "Error: Could not determine your perch: name it, or set MIVO_SESSION_ID.\n";
    const std::string resolution_error_with_usage = resolution_error + "Usage: mivo <command> [args]\n";
    const std::string ready_missing = R"(assertion failed: home.path().join(".ulm/mivoery/testid/ready").exists())";

    static const std::vector<CheckFacts> rows = {
        judged_by_poll_tests(NATIVE_MIVO_CHECK(deferred_send_does_not_wake_idle_poll)),
        {.check = NATIVE_MIVO_CHECK(native_cleanup_session_empty),
         .first_run_failure = "failed to run mivo cleanup-session",
         .runs = {tool_run("cleanup-session", kept)},
         .faults = {{"cleanup-exit-1", exit_code_failure("cleanup-session empty should exit 0", 1, 0)}}},
        // Delivery: preparing and closing runs do not judge; the run under test does.
        {.check = NATIVE_MIVO_CHECK(native_deliver),
         .first_run_failure = "setup recvr failed",
         .runs = {tool_run("setup recvr", kept), tool_run("deliver recvr senderid", kept, "hello world\\n"),
                  tool_run("stop recvr", kept)},
         .faults = {{"setup-exit-1", passes},
                    {"setup-silent", passes},
                    {"stop-killed", passes},
                    {"stop-exit-1", passes},
                    {"deliver-fails", exit_code_failure("deliver should exit 0", 1, 0)},
                    {"markers-on-stdout", "deliver stderr should contain 'SENT:recvr', got: "}}},
        {.check = NATIVE_MIVO_CHECK(native_deliver_no_target),
         .first_run_failure = "deliver_no_target failed",
         .runs = {tool_run("deliver nosuchid fromid", kept, "msg\\n")},
         .faults = {{"no-perch-exit-0", exit_code_failure("deliver to nonexistent should exit 1", 0, 1)},
                    {"no-perch-exit-2", exit_code_failure("deliver to nonexistent should exit 1", 2, 1)},
                    {"markers-on-stdout", "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "}}},
        {.check = NATIVE_MIVO_CHECK(native_deliver_with_both_args_backward_compat),
         .first_run_failure = "setup failed",
         .runs = {tool_run("setup recvbc", kept), tool_run("deliver recvbc frombc", kept, "compat test\\n"),
                  tool_run("stop recvbc", kept)},
         .faults = {{"setup-exit-1", passes},
                    {"stop-killed", passes},
                    {"markers-on-stdout", "deliver with both args should succeed, got: "}}},
        {.check = NATIVE_MIVO_CHECK(native_deliver_without_from_arg_resolution_error),
         .first_run_failure = "setup failed",
         .runs = {tool_run("setup targetid", kept), tool_run("deliver targetid", removed, "test message\\n"),
                  tool_run("stop targetid", kept)},
         .faults = {{"garbled-markers", passes},
                    {"setup-exit-1", passes},
                    {"stop-killed", passes},
                    {"markers-on-stdout", "deliver without from stderr should contain resolution error, got: "},
                    {"resolution-without-hint", "error should contain command hint, got: " + resolution_error},
                    {"target-before-resolution", passes},
                    {"resolution-exit-0",
                     exit_code_failure("deliver without from should exit 1 when resolution fails", 0, 1)}}},
        // The perch lifecycle: the exit code is judged before the marker, the marker only on stderr.
        {.check = NATIVE_MIVO_CHECK(native_list_empty),
         .first_run_failure = "failed to run mivo list",
         .runs = {tool_run("list", kept)},
         .faults = {{"list-exit-1", exit_code_failure("list empty should exit 0", 1, 0)},
                    {"markers-on-stdout", "list empty stdout should be empty"},
                    {"list-newline-on-stdout", "list empty stdout should be empty"},
                    {"garbled-markers", passes}}},
        // Live commands: "Usage:" and "usage:" are different needles; the code comes first, then resolution,
        // then the usage text.
        {.check = NATIVE_MIVO_CHECK(native_live_commune_with_explicit_id),
         .first_run_failure = "setup failed",
         .runs = {tool_run("setup communer", kept), tool_run("live commune communer", removed, "my commune message"),
                  tool_run("stop communer", kept)},
         .faults = {{"commune-lowercase-usage", passes},
                    {"commune-usage",
                     "commune with explicit id should not produce usage error, got: Usage: mivo live commune <id>\n"},
                    {"setup-exit-1", passes},
                    {"stop-killed", passes}}},
        {.check = NATIVE_MIVO_CHECK(native_live_commune_without_self_id_resolution_error),
         .first_run_failure = "commune without self_id failed",
         .runs = {tool_run("live commune hello", removed, "world")},
         .faults = {{"commune-lowercase-usage",
                     "commune without self_id should not produce cmdline usage error, got: usage: mivo live commune "
                     "<id>\n"},
                    {"commune-usage",
                     "commune without self_id should not produce cmdline usage error, got: Usage: mivo live commune "
                     "<id>\n"}}},
        {.check = NATIVE_MIVO_CHECK(native_live_psyche_download_without_self_id_resolution_error),
         .first_run_failure = "psyche-download without self_id failed",
         .runs = {tool_run("live psyche-download", removed)},
         .faults = {{"usage-exit-2",
                     exit_code_failure("psyche-download without self_id should exit 1 when resolution fails", 2, 1)},
                    {"resolution-with-usage",
                     "psyche-download should not show cmdline usage error, got: " + resolution_error_with_usage},
                    {"markers-on-stdout", "psyche-download without self_id should show resolution error, got: "},
                    {"resolution-exit-2",
                     exit_code_failure("psyche-download without self_id should exit 1 when resolution fails", 2, 1)}}},
        {.check = NATIVE_MIVO_CHECK(native_live_signoff_with_true_as_first_arg),
         .first_run_failure = "signoff true failed",
         .runs = {tool_run("live signoff true", removed)},
         .faults = {{"usage-exit-2", exit_code_failure("signoff true should exit 1 when resolution fails", 2, 1)},
                    {"signoff-usage-exit-1",
                     "signoff true should attempt resolution and show error, got: Usage: mivo live signoff "
                     "[true|false] [<id>]\n"},
                    {"resolution-with-usage",
                     "signoff true should not show cmdline usage error, got: " + resolution_error_with_usage},
                    {"markers-on-stdout", "signoff true should attempt resolution and show error, got: "}}},
        judged_by_poll_tests(NATIVE_MIVO_CHECK(native_poll_and_deliver)),
        {.check = NATIVE_MIVO_CHECK(native_reboot_without_id_resolution_error),
         .first_run_failure = "reboot without id failed",
         .runs = {tool_run("reboot", removed)},
         .faults = {{"usage-exit-2", exit_code_failure("reboot without id should exit 1 when resolution fails", 2, 1)},
                    {"resolution-with-usage", passes},
                    {"markers-on-stdout", "reboot without id should show resolution error, got: "}}},
        // Reply: either answer with its colon passes, whatever the exit code.
        {.check = NATIVE_MIVO_CHECK(native_reply),
         // Its first run, a preparing one without a start message of its own, fails as a setup step.
         .first_run_failure = "failed to start the tool for a setup step",
         .runs = {tool_run("setup replier", kept), tool_run("setup target", kept),
                  tool_run("deliver replier target", kept, "original message\\n"),
                  tool_run("reply target replier", kept, "reply body\\n"), tool_run("stop replier", kept),
                  tool_run("stop target", kept)},
         .faults = {{"garbled-markers", passes},
                    {"reply-finds-nothing", passes},
                    {"replied-without-colon",
                     "reply stderr should contain REPLIED or NO_MESSAGES, got: REPLIED to target\n"},
                    {"no-messages-without-colon",
                     "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_MESSAGES for replier\n"},
                    {"markers-on-stdout", "reply stderr should contain REPLIED or NO_MESSAGES, got: "},
                    {"setup-exit-1", passes},
                    {"deliver-fails", passes},
                    {"stop-killed", passes}}},
        {.check = NATIVE_MIVO_CHECK(native_reply_without_my_id_resolution_error),
         .first_run_failure = "reply without my_id failed",
         .runs = {tool_run("reply sometarget", removed, "reply body\\n")},
         .faults = {{"target-before-resolution",
                     "reply without my_id should show resolution error, got: NO_PERCH:sometarget\n"},
                    {"resolution-exit-0",
                     exit_code_failure("reply without my_id should exit 1 when resolution fails", 0, 1)},
                    {"resolution-exit-2",
                     exit_code_failure("reply without my_id should exit 1 when resolution fails", 2, 1)},
                    {"markers-on-stdout", "reply without my_id should show resolution error, got: "}}},
        {.check = NATIVE_MIVO_CHECK(native_send_without_from_resolution_error),
         .first_run_failure = "send without from failed",
         .runs = {tool_run("send sometarget", removed, "send body\\n")},
         .faults = {{"markers-on-stdout", "send without from should show resolution error, got: "},
                    {"resolution-without-hint", passes},
                    {"target-before-resolution",
                     "send without from should show resolution error, got: NO_PERCH:sometarget\n"},
                    {"resolution-exit-2",
                     exit_code_failure("send without from should exit 1 when resolution fails", 2, 1)}}},
        // Sessions: the empty-home runs judge only the code.
        {.check = NATIVE_MIVO_CHECK(native_session_resume_empty),
         .first_run_failure = "failed to run mivo session-resume",
         .runs = {tool_run("session-resume", kept)},
         .faults = {{"resume-exit-1", exit_code_failure("session-resume empty should exit 0", 1, 0)}}},
        // The normal perch named on stdout, the worker not.
        {.check = NATIVE_MIVO_CHECK(native_session_resume_skip_worker),
         .first_run_failure = "failed to run mivo session-resume",
         .runs = {tool_run("session-resume", kept)},
         .faults = {{"garbled-markers", passes},
                    {"resume-lists-workers",
                     "session-resume should NOT include worker perch 'testbird-w1', got: testbird\ntestbird-w1\n"},
                    {"resume-lists-workers-only",
                     "session-resume should NOT include worker perch 'testbird-w1', got: testbird-w1\n"},
                    {"resume-lists-nothing", "session-resume should include normal perch 'testbird', got: "},
                    {"resume-on-stderr", "session-resume should include normal perch 'testbird', got: "},
                    {"resume-exit-1", passes}}},
        // Invalid UTF-8 alone fails nothing (garbled-markers); in a message it shows as U+FFFD, the text
        // otherwise verbatim.
        {.check = NATIVE_MIVO_CHECK(native_setup),
         .first_run_failure = "failed to run mivo setup testid",
         .runs = {tool_run("setup testid", kept)},
         .faults = {{"setup-exit-1", exit_code_failure("setup should exit 0", 1, 0)},
                    {"setup-silent", "setup stderr should contain 'READY:testid', got: "},
                    {"markers-on-stdout", "setup stderr should contain 'READY:testid', got: "},
                    {"ready-outside-state-tree", ready_missing},
                    // The marker is made, only in the wrong place (check_verdicts_test looks there).
                    {"ready-outside-home", ready_missing},
                    {"garbled-markers", passes},
                    {"marker-split-by-invalid-byte",
                     "setup stderr should contain 'READY:testid', got: READY:testi\xEF\xBF\xBD"
                     "d\n"}}},
        judged_by_poll_tests(NATIVE_MIVO_CHECK(native_spool_fallback)),
        {.check = NATIVE_MIVO_CHECK(native_stop_all),
         .first_run_failure = "failed to run mivo stop --all",
         .runs = {tool_run("stop --all", kept)},
         .faults = {{"stop-exit-1", exit_code_failure("stop --all should exit 0", 1, 0)},
                    {"stop-killed", exit_code_failure("stop --all should exit 0", -1, 0)},
                    {"markers-on-stdout", "stop_all stderr should contain 'STOPPED:all', got: "},
                    {"garbled-markers", passes},
                    {"marker-split-by-invalid-byte",
                     "stop_all stderr should contain 'STOPPED:all', got: STOPPED:al\xEF\xBF\xBDl\n"}}},
        {.check = NATIVE_MIVO_CHECK(native_stop_nonexistent),
         .first_run_failure = "failed to run mivo stop nosuchid",
         .runs = {tool_run("stop nosuchid", kept)},
         .faults = {{"stop-exit-1", passes},
                    {"stop-killed", "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "},
                    {"markers-on-stdout", "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "}}},
    };
    return rows;
}

// The rows of the checks this folder's fake judges: all but the poll checks.
inline std::vector<CheckFacts> fake_tool_checks() {
    std::vector<CheckFacts> found;
    for (const CheckFacts& row : all_checks()) {
        if (!row.judged_by_poll_tests) found.push_back(row);
    }
    return found;
}

}  // namespace check_facts
