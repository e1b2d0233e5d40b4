// The checks against the fake tool: in its good mode every check passes; in each faulty mode the checks
// named here fail with exactly the message given, or rightly pass. No check leaves its home behind.
#include "tests/checks/check_table.h"
#include "tests/fake_tool/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using check_tests::Check;
using check_tests::exit_code_failure;
using test_support::ScopedEnv;

#define CHECK NATIVE_MIVO_CHECK

struct Verdict {
    std::string mode;
    Check check;
    std::optional<std::string> failure;  // nullopt: the check passes
};

void PrintTo(const Verdict& v, std::ostream* os) { *os << v.mode << " / " << v.check.name; }

const std::optional<std::string> passes = std::nullopt;

// The fake's own texts, as the failure messages quote them.
const std::string resolution_error = "Error: Could not determine your perch: name it, or set MIVO_SESSION_ID.\n";
const std::string resolution_error_with_usage = resolution_error + "Usage: mivo <command> [args]\n";

std::vector<Verdict> verdicts() {
    std::vector<Verdict> rows;
    for (const Check& check : check_tests::fake_tool_checks()) rows.push_back({"good", check, passes});
    std::vector<Verdict> faulty = {
        // The perch lifecycle: the exit code is judged before the marker, the marker only on stderr.
        {"setup-exit-1", CHECK(native_setup), exit_code_failure("setup should exit 0", 1, 0)},
        {"stop-exit-1", CHECK(native_stop_all), exit_code_failure("stop --all should exit 0", 1, 0)},
        {"stop-exit-1", CHECK(native_stop_nonexistent), passes},
        {"list-exit-1", CHECK(native_list_empty), exit_code_failure("list empty should exit 0", 1, 0)},
        {"stop-killed", CHECK(native_stop_all), exit_code_failure("stop --all should exit 0", -1, 0)},
        {"stop-killed", CHECK(native_stop_nonexistent),
         "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "},
        {"setup-silent", CHECK(native_setup), "setup stderr should contain 'READY:testid', got: "},
        {"markers-on-stdout", CHECK(native_setup), "setup stderr should contain 'READY:testid', got: "},
        {"markers-on-stdout", CHECK(native_stop_all), "stop_all stderr should contain 'STOPPED:all', got: "},
        {"markers-on-stdout", CHECK(native_stop_nonexistent),
         "stop_nonexistent stderr should contain 'STOPPED:nosuchid', got: "},
        {"markers-on-stdout", CHECK(native_list_empty), "list empty stdout should be empty"},
        {"list-newline-on-stdout", CHECK(native_list_empty), "list empty stdout should be empty"},
        {"ready-outside-state-tree", CHECK(native_setup),
         R"(assertion failed: home.path().join(".ulm/mivoery/testid/ready").exists())"},
        {"ready-outside-home", CHECK(native_setup),
         R"(assertion failed: home.path().join(".ulm/mivoery/testid/ready").exists())"},

        // Invalid UTF-8 alone fails nothing; in a message it shows as U+FFFD, the text otherwise verbatim.
        {"garbled-markers", CHECK(native_setup), passes},
        {"garbled-markers", CHECK(native_stop_all), passes},
        {"garbled-markers", CHECK(native_list_empty), passes},
        {"garbled-markers", CHECK(native_deliver_without_from_arg_resolution_error), passes},
        {"garbled-markers", CHECK(native_reply), passes},
        {"garbled-markers", CHECK(native_session_resume_skip_worker), passes},
        {"marker-split-by-invalid-byte", CHECK(native_stop_all),
         "stop_all stderr should contain 'STOPPED:all', got: STOPPED:al\xEF\xBF\xBDl\n"},
        {"marker-split-by-invalid-byte", CHECK(native_setup),
         "setup stderr should contain 'READY:testid', got: READY:testi\xEF\xBF\xBD"
         "d\n"},

        // Delivery: preparing and closing runs do not judge; the run under test does.
        {"setup-exit-1", CHECK(native_deliver), passes},
        {"setup-exit-1", CHECK(native_deliver_with_both_args_backward_compat), passes},
        {"setup-exit-1", CHECK(native_deliver_without_from_arg_resolution_error), passes},
        {"setup-silent", CHECK(native_deliver), passes},
        {"stop-killed", CHECK(native_deliver), passes},
        {"stop-killed", CHECK(native_deliver_with_both_args_backward_compat), passes},
        {"stop-killed", CHECK(native_deliver_without_from_arg_resolution_error), passes},
        {"stop-exit-1", CHECK(native_deliver), passes},
        {"deliver-fails", CHECK(native_deliver), exit_code_failure("deliver should exit 0", 1, 0)},
        {"no-perch-exit-0", CHECK(native_deliver_no_target),
         exit_code_failure("deliver to nonexistent should exit 1", 0, 1)},
        {"no-perch-exit-2", CHECK(native_deliver_no_target),
         exit_code_failure("deliver to nonexistent should exit 1", 2, 1)},
        {"markers-on-stdout", CHECK(native_deliver), "deliver stderr should contain 'SENT:recvr', got: "},
        {"markers-on-stdout", CHECK(native_deliver_no_target),
         "deliver_no_target stderr should contain 'NO_PERCH:nosuchid', got: "},
        {"markers-on-stdout", CHECK(native_deliver_with_both_args_backward_compat),
         "deliver with both args should succeed, got: "},
        {"markers-on-stdout", CHECK(native_deliver_without_from_arg_resolution_error),
         "deliver without from stderr should contain resolution error, got: "},
        {"markers-on-stdout", CHECK(native_send_without_from_resolution_error),
         "send without from should show resolution error, got: "},
        {"resolution-without-hint", CHECK(native_deliver_without_from_arg_resolution_error),
         "error should contain command hint, got: " + resolution_error},
        {"resolution-without-hint", CHECK(native_send_without_from_resolution_error), passes},
        {"target-before-resolution", CHECK(native_send_without_from_resolution_error),
         "send without from should show resolution error, got: NO_PERCH:sometarget\n"},
        {"target-before-resolution", CHECK(native_deliver_without_from_arg_resolution_error), passes},
        {"resolution-exit-0", CHECK(native_deliver_without_from_arg_resolution_error),
         exit_code_failure("deliver without from should exit 1 when resolution fails", 0, 1)},
        {"resolution-exit-2", CHECK(native_send_without_from_resolution_error),
         exit_code_failure("send without from should exit 1 when resolution fails", 2, 1)},

        // Reply: either answer with its colon passes, whatever the exit code.
        {"reply-finds-nothing", CHECK(native_reply), passes},
        {"replied-without-colon", CHECK(native_reply),
         "reply stderr should contain REPLIED or NO_MESSAGES, got: REPLIED to target\n"},
        {"no-messages-without-colon", CHECK(native_reply),
         "reply stderr should contain REPLIED or NO_MESSAGES, got: NO_MESSAGES for replier\n"},
        {"markers-on-stdout", CHECK(native_reply), "reply stderr should contain REPLIED or NO_MESSAGES, got: "},
        {"setup-exit-1", CHECK(native_reply), passes},
        {"deliver-fails", CHECK(native_reply), passes},
        {"stop-killed", CHECK(native_reply), passes},
        {"target-before-resolution", CHECK(native_reply_without_my_id_resolution_error),
         "reply without my_id should show resolution error, got: NO_PERCH:sometarget\n"},
        {"resolution-exit-0", CHECK(native_reply_without_my_id_resolution_error),
         exit_code_failure("reply without my_id should exit 1 when resolution fails", 0, 1)},
        {"resolution-exit-2", CHECK(native_reply_without_my_id_resolution_error),
         exit_code_failure("reply without my_id should exit 1 when resolution fails", 2, 1)},
        {"markers-on-stdout", CHECK(native_reply_without_my_id_resolution_error),
         "reply without my_id should show resolution error, got: "},

        // Sessions: the normal perch named on stdout, the worker not; the empty-home runs judge only the code.
        {"resume-lists-workers", CHECK(native_session_resume_skip_worker),
         "session-resume should NOT include worker perch 'testbird-w1', got: testbird\ntestbird-w1\n"},
        {"resume-lists-workers-only", CHECK(native_session_resume_skip_worker),
         "session-resume should NOT include worker perch 'testbird-w1', got: testbird-w1\n"},
        {"resume-lists-nothing", CHECK(native_session_resume_skip_worker),
         "session-resume should include normal perch 'testbird', got: "},
        {"resume-on-stderr", CHECK(native_session_resume_skip_worker),
         "session-resume should include normal perch 'testbird', got: "},
        {"resume-exit-1", CHECK(native_session_resume_skip_worker), passes},
        {"resume-exit-1", CHECK(native_session_resume_empty),
         exit_code_failure("session-resume empty should exit 0", 1, 0)},
        {"cleanup-exit-1", CHECK(native_cleanup_session_empty),
         exit_code_failure("cleanup-session empty should exit 0", 1, 0)},

        // Live commands: "Usage:" and "usage:" are different needles; the code comes first, then resolution,
        // then the usage text.
        {"commune-lowercase-usage", CHECK(native_live_commune_with_explicit_id), passes},
        {"commune-lowercase-usage", CHECK(native_live_commune_without_self_id_resolution_error),
         "commune without self_id should not produce cmdline usage error, got: usage: mivo live commune <id>\n"},
        {"commune-usage", CHECK(native_live_commune_with_explicit_id),
         "commune with explicit id should not produce usage error, got: Usage: mivo live commune <id>\n"},
        {"commune-usage", CHECK(native_live_commune_without_self_id_resolution_error),
         "commune without self_id should not produce cmdline usage error, got: Usage: mivo live commune <id>\n"},
        {"setup-exit-1", CHECK(native_live_commune_with_explicit_id), passes},
        {"stop-killed", CHECK(native_live_commune_with_explicit_id), passes},
        {"usage-exit-2", CHECK(native_live_psyche_download_without_self_id_resolution_error),
         exit_code_failure("psyche-download without self_id should exit 1 when resolution fails", 2, 1)},
        {"usage-exit-2", CHECK(native_live_signoff_with_true_as_first_arg),
         exit_code_failure("signoff true should exit 1 when resolution fails", 2, 1)},
        {"usage-exit-2", CHECK(native_reboot_without_id_resolution_error),
         exit_code_failure("reboot without id should exit 1 when resolution fails", 2, 1)},
        {"signoff-usage-exit-1", CHECK(native_live_signoff_with_true_as_first_arg),
         "signoff true should attempt resolution and show error, got: Usage: mivo live signoff [true|false] [<id>]\n"},
        {"resolution-with-usage", CHECK(native_live_psyche_download_without_self_id_resolution_error),
         "psyche-download should not show cmdline usage error, got: " + resolution_error_with_usage},
        {"resolution-with-usage", CHECK(native_live_signoff_with_true_as_first_arg),
         "signoff true should not show cmdline usage error, got: " + resolution_error_with_usage},
        {"resolution-with-usage", CHECK(native_reboot_without_id_resolution_error), passes},
        {"markers-on-stdout", CHECK(native_live_psyche_download_without_self_id_resolution_error),
         "psyche-download without self_id should show resolution error, got: "},
        {"markers-on-stdout", CHECK(native_live_signoff_with_true_as_first_arg),
         "signoff true should attempt resolution and show error, got: "},
        {"markers-on-stdout", CHECK(native_reboot_without_id_resolution_error),
         "reboot without id should show resolution error, got: "},
        {"resolution-exit-2", CHECK(native_live_psyche_download_without_self_id_resolution_error),
         exit_code_failure("psyche-download without self_id should exit 1 when resolution fails", 2, 1)},
    };
    rows.insert(rows.end(), faulty.begin(), faulty.end());
    return rows;
}

class CheckVerdictTest : public ::testing::TestWithParam<Verdict> {};

TEST_P(CheckVerdictTest, PassesOrFailsWithExactlyThisMessage) {
    const Verdict& v = GetParam();
    const fs::path elsewhere = fake_tool::private_temp_dir() / "elsewhere";
    ScopedEnv mode(fake_tool::mode_variable, v.mode);
    ScopedEnv outside(fake_tool::elsewhere_variable, elsewhere.string());

    auto failure = test_support::failure_of(v.check.run);

    if (v.failure) {
        ASSERT_TRUE(failure) << "the check passed";
        EXPECT_EQ(failure->message(), *v.failure);
        // The report points into the check, at the expectation that did not hold.
        EXPECT_TRUE(std::string_view(failure->where().file_name()).starts_with("checks/"))
            << failure->where().file_name();
    } else {
        EXPECT_FALSE(failure) << failure->message();
    }
    EXPECT_EQ(test_support::homes_in(fake_tool::private_temp_dir()), std::vector<std::string>{})
        << "the check left its home behind";
    if (v.mode == "ready-outside-home") {
        // The marker really was made, only in the wrong place.
        EXPECT_TRUE(fs::exists(elsewhere / "mivoery/testid/ready"));
    }
}

INSTANTIATE_TEST_SUITE_P(Checks, CheckVerdictTest, ::testing::ValuesIn(verdicts()),
                         [](const ::testing::TestParamInfo<Verdict>& info) {
                             return check_tests::test_name(info.param.mode + "__" + std::string(info.param.check.name));
                         });

// With MIVO_SESSION_ID set in the suite's own environment: the runs that remove it never see it, all the
// others do, and every check still passes. The fake logs each run it is given, in order.
struct Trace {
    Check check;
    std::vector<std::string> runs;  // "ARGS | session=VALUE | stdin=BYTES"
};

void PrintTo(const Trace& t, std::ostream* os) { *os << t.check.name; }

constexpr const char* kept = " | session=suite-session";
constexpr const char* removed = " | session=(unset)";

std::string run(const std::string& args, const char* session, const std::string& input = "") {
    return args + session + " | stdin=" + input;
}

const Trace traces[] = {
    {CHECK(native_setup), {run("setup testid", kept)}},
    {CHECK(native_stop_all), {run("stop --all", kept)}},
    {CHECK(native_stop_nonexistent), {run("stop nosuchid", kept)}},
    {CHECK(native_list_empty), {run("list", kept)}},
    {CHECK(native_deliver),
     {run("setup recvr", kept), run("deliver recvr senderid", kept, "hello world\\n"), run("stop recvr", kept)}},
    {CHECK(native_deliver_no_target), {run("deliver nosuchid fromid", kept, "msg\\n")}},
    {CHECK(native_deliver_with_both_args_backward_compat),
     {run("setup recvbc", kept), run("deliver recvbc frombc", kept, "compat test\\n"), run("stop recvbc", kept)}},
    {CHECK(native_deliver_without_from_arg_resolution_error),
     {run("setup targetid", kept), run("deliver targetid", removed, "test message\\n"), run("stop targetid", kept)}},
    {CHECK(native_send_without_from_resolution_error), {run("send sometarget", removed, "send body\\n")}},
    {CHECK(native_reply),
     {run("setup replier", kept), run("setup target", kept), run("deliver replier target", kept, "original message\\n"),
      run("reply target replier", kept, "reply body\\n"), run("stop replier", kept), run("stop target", kept)}},
    {CHECK(native_reply_without_my_id_resolution_error), {run("reply sometarget", removed, "reply body\\n")}},
    {CHECK(native_session_resume_empty), {run("session-resume", kept)}},
    {CHECK(native_cleanup_session_empty), {run("cleanup-session", kept)}},
    {CHECK(native_session_resume_skip_worker), {run("session-resume", kept)}},
    {CHECK(native_live_commune_with_explicit_id),
     {run("setup communer", kept), run("live commune communer", removed, "my commune message"),
      run("stop communer", kept)}},
    {CHECK(native_live_commune_without_self_id_resolution_error), {run("live commune hello", removed, "world")}},
    {CHECK(native_live_psyche_download_without_self_id_resolution_error), {run("live psyche-download", removed)}},
    {CHECK(native_live_signoff_with_true_as_first_arg), {run("live signoff true", removed)}},
    {CHECK(native_reboot_without_id_resolution_error), {run("reboot", removed)}},
};

class SessionVariableTest : public ::testing::TestWithParam<Trace> {};

TEST_P(SessionVariableTest, RemovedExactlyWhereTheCheckRemovesItAndKeptElsewhere) {
    const Trace& t = GetParam();
    const fs::path log = fake_tool::private_temp_dir() / "runs.log";
    fs::remove(log);
    ScopedEnv session("MIVO_SESSION_ID", "suite-session");
    ScopedEnv logging(fake_tool::log_variable, log.string());

    auto failure = test_support::failure_of(t.check.run);

    EXPECT_FALSE(failure) << failure->message();
    std::ifstream file(log);
    std::vector<std::string> runs;
    for (std::string line; std::getline(file, line);) runs.push_back(line);
    EXPECT_EQ(runs, t.runs);
}

INSTANTIATE_TEST_SUITE_P(Checks, SessionVariableTest, ::testing::ValuesIn(traces),
                         [](const ::testing::TestParamInfo<Trace>& info) {
                             return std::string(info.param.check.name);
                         });

}  // namespace
