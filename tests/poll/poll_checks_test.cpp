// The three poll checks against the fake tool: its good mode and each fault they must catch, with the exact
// verdict and message.
#include "poll_test_support.h"

#include "checks/deferred_wake.h"
#include "checks/poll_spool.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using test_support::VerdictRow;

class PollChecks : public testing::TestWithParam<VerdictRow> {};

TEST_P(PollChecks, GiveTheVerdictAndMessage) {
    poll_test::set_fake_mode(GetParam().mode);
    EXPECT_EQ(test_support::failure_message_of(GetParam().check), GetParam().failure);
}

std::string status_text(int code) {
    platform::ExitStatus status;
    status.code = code;
    return platform::describe(status);
}

const auto poll_and_deliver = checks::native_poll_and_deliver;
const auto spool_fallback = checks::native_spool_fallback;
const auto deferred_wake = checks::deferred_send_does_not_wake_idle_poll;

INSTANTIATE_TEST_SUITE_P(
    PollAndDeliver, PollChecks,
    testing::Values(VerdictRow{"Good", poll_and_deliver, "good", std::nullopt},
                    VerdictRow{"DeliverExitCodeIsNotExamined", poll_and_deliver, "deliver_exits_3", std::nullopt},
                    VerdictRow{"BodyWithSurroundingText", poll_and_deliver, "poll_decorated", std::nullopt},
                    VerdictRow{"DeliverNeedsTheWaitingPoll", poll_and_deliver, "deliver_refuses_without_poll",
                               std::nullopt},
                    VerdictRow{"SentMarkerOnStdout", poll_and_deliver, "sent_on_stdout",
                               "deliver should confirm SENT:p2ptest, got: "},
                    VerdictRow{"PollEndsEarly", poll_and_deliver, "poll_ends_early",
                               "poll should have received the message, got stdout: "},
                    VerdictRow{"BodyOnStderrOnly", poll_and_deliver, "poll_body_on_stderr",
                               "poll should have received the message, got stdout: "},
                    VerdictRow{"ReplyMarkerIsNotTheBody", poll_and_deliver, "poll_reply_marker_only",
                               "poll should have received the message, got stdout: __REPLY_TO__:sender\n"}),
    [](const testing::TestParamInfo<VerdictRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    SpoolFallback, PollChecks,
    testing::Values(VerdictRow{"BodyAlone", spool_fallback, "good", std::nullopt},
                    VerdictRow{"ReplyMarkerAlone", spool_fallback, "poll_reply_marker_only", std::nullopt},
                    VerdictRow{"BodyWithSurroundingText", spool_fallback, "poll_decorated", std::nullopt},
                    VerdictRow{"SetupExitCodeIsNotExamined", spool_fallback, "setup_fails", std::nullopt},
                    VerdictRow{"DeliveryRefusedWithoutAPoll", spool_fallback, "deliver_refuses_without_poll",
                               "assertion `left == right` failed\n  left: 1\n right: 0"},
                    VerdictRow{"DeliverExitsNonZero", spool_fallback, "deliver_exits_3",
                               "assertion `left == right` failed\n  left: 3\n right: 0"},
                    VerdictRow{"PollEndsEarly", spool_fallback, "poll_ends_early",
                               "poll should have received the spooled message, got stdout: "},
                    VerdictRow{"BodyOnStderrOnly", spool_fallback, "poll_body_on_stderr",
                               "poll should have received the spooled message, got stdout: "}),
    [](const testing::TestParamInfo<VerdictRow>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DeferredWake, PollChecks,
    testing::Values(
        VerdictRow{"Good", deferred_wake, "good", std::nullopt},
        VerdictRow{"BothMessagesInTheOtherOrder", deferred_wake, "poll_reversed", std::nullopt},
        VerdictRow{"BothMessagesWithSurroundingText", deferred_wake, "poll_decorated", std::nullopt},
        VerdictRow{"UnfinishedDeferredLineIsNotSeenIdle", deferred_wake, "poll_partial_deferred", std::nullopt},
        VerdictRow{"DeferredSendFails", deferred_wake, "deferred_send_fails",
                   "assertion `left == right` failed: mivo send --deferred should exit 0; stderr: deferred queue "
                   "full\n\n  left: 2\n right: 0"},
        VerdictRow{"PollEndsInTheIdleWindow", deferred_wake, "poll_ends_early",
                   "poll child exited early after deferred send (status: " + status_text(0) + "); stdout captured: "},
        VerdictRow{"PollPrintsTheDeferredMessageAtOnce", deferred_wake, "poll_prints_deferred_at_once",
                   "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: DEFERRED_NOTICE\n"},
        VerdictRow{"NormalSendFails", deferred_wake, "normal_send_fails",
                   "assertion `left == right` failed: mivo send (normal) should exit 0; stderr: normal queue "
                   "full\n\n  left: 4\n right: 0"},
        VerdictRow{"PollExitsOneOnWake", deferred_wake, "poll_exit1_on_wake",
                   "poll should exit successfully; got: " + status_text(1)},
        VerdictRow{"PollNeverWakes", deferred_wake, "poll_never_wakes",
                   "normal send did not wake poll within 2 s; captured stdout: "},
        VerdictRow{"PollDoesNotDrain", deferred_wake, "poll_no_drain",
                   "on wake, poll should drain all messages incl. deferred; got: REAL_MESSAGE\n"},
        VerdictRow{"NormalMessageMissing", deferred_wake, "poll_body_on_stderr",
                   "poll must deliver REAL_MESSAGE on normal send; got: "},
        VerdictRow{"ReplyMarkersInsteadOfBodies", deferred_wake, "poll_reply_marker_only",
                   "poll must deliver REAL_MESSAGE on normal send; got: __REPLY_TO__:notifier\n"
                   "__REPLY_TO__:notifier\n"}),
    [](const testing::TestParamInfo<VerdictRow>& info) { return std::string(info.param.name); });

}  // namespace
