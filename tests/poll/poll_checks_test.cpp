// The three poll checks against the fake tool: its good mode and each fault they must catch, with the exact
// verdict and message.
#include "poll_test_support.h"

#include "checks/deferred_wake.h"
#include "checks/poll_spool.h"
#include "platform/process.h"
#include "tests/support/row_name.h"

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
                    VerdictRow{"DeliverExitCodeIsNotExamined", poll_and_deliver, "deliver-exit-3", std::nullopt},
                    VerdictRow{"BodyWithSurroundingText", poll_and_deliver, "poll-decorated", std::nullopt},
                    VerdictRow{"DeliverNeedsTheWaitingPoll", poll_and_deliver, "deliver-needs-a-poll", std::nullopt},
                    VerdictRow{"SentMarkerOnStdout", poll_and_deliver, "sent-on-stdout",
                               "deliver should confirm SENT:p2ptest, got: "},
                    VerdictRow{"PollEndsEarly", poll_and_deliver, "poll-ends-early",
                               "poll should have received the message, got stdout: "},
                    VerdictRow{"BodyOnStderrOnly", poll_and_deliver, "poll-body-on-stderr",
                               "poll should have received the message, got stdout: "},
                    VerdictRow{"ReplyMarkerIsNotTheBody", poll_and_deliver, "poll-reply-marker-only",
                               "poll should have received the message, got stdout: __REPLY_TO__:sender\n"}),
    test_support::RowName());

INSTANTIATE_TEST_SUITE_P(
    SpoolFallback, PollChecks,
    testing::Values(VerdictRow{"BodyAlone", spool_fallback, "good", std::nullopt},
                    VerdictRow{"ReplyMarkerAlone", spool_fallback, "poll-reply-marker-only", std::nullopt},
                    VerdictRow{"BodyWithSurroundingText", spool_fallback, "poll-decorated", std::nullopt},
                    VerdictRow{"SetupExitCodeIsNotExamined", spool_fallback, "setup-exit-1", std::nullopt},
                    VerdictRow{"DeliveryRefusedWithoutAPoll", spool_fallback, "deliver-needs-a-poll",
                               "assertion `left == right` failed\n  left: 1\n right: 0"},
                    VerdictRow{"DeliverExitsNonZero", spool_fallback, "deliver-exit-3",
                               "assertion `left == right` failed\n  left: 3\n right: 0"},
                    VerdictRow{"PollEndsEarly", spool_fallback, "poll-ends-early",
                               "poll should have received the spooled message, got stdout: "},
                    VerdictRow{"BodyOnStderrOnly", spool_fallback, "poll-body-on-stderr",
                               "poll should have received the spooled message, got stdout: "}),
    test_support::RowName());

INSTANTIATE_TEST_SUITE_P(
    DeferredWake, PollChecks,
    testing::Values(
        VerdictRow{"Good", deferred_wake, "good", std::nullopt},
        VerdictRow{"BothMessagesInTheOtherOrder", deferred_wake, "poll-reversed", std::nullopt},
        VerdictRow{"BothMessagesWithSurroundingText", deferred_wake, "poll-decorated", std::nullopt},
        VerdictRow{"UnfinishedDeferredLineIsNotSeenIdle", deferred_wake, "poll-partial-deferred", std::nullopt},
        VerdictRow{"DeferredSendFails", deferred_wake, "deferred-send-fails",
                   "assertion `left == right` failed: mivo send --deferred should exit 0; stderr: deferred queue "
                   "full\n\n  left: 2\n right: 0"},
        VerdictRow{"PollEndsInTheIdleWindow", deferred_wake, "poll-ends-early",
                   "poll child exited early after deferred send (status: " + status_text(0) + "); stdout captured: "},
        VerdictRow{"PollPrintsTheDeferredMessageAtOnce", deferred_wake, "poll-prints-deferred-at-once",
                   "deferred send must not wake idle poll, but stdout contained DEFERRED_NOTICE: DEFERRED_NOTICE\n"},
        VerdictRow{"NormalSendFails", deferred_wake, "normal-send-fails",
                   "assertion `left == right` failed: mivo send (normal) should exit 0; stderr: normal queue "
                   "full\n\n  left: 4\n right: 0"},
        VerdictRow{"PollExitsOneOnWake", deferred_wake, "poll-exit-1-on-wake",
                   "poll should exit successfully; got: " + status_text(1)},
        VerdictRow{"PollNeverWakes", deferred_wake, "poll-never-wakes",
                   "normal send did not wake poll within 2 s; captured stdout: "},
        VerdictRow{"PollDoesNotDrain", deferred_wake, "poll-no-drain",
                   "on wake, poll should drain all messages incl. deferred; got: REAL_MESSAGE\n"},
        VerdictRow{"NormalMessageMissing", deferred_wake, "poll-body-on-stderr",
                   "poll must deliver REAL_MESSAGE on normal send; got: "},
        VerdictRow{"ReplyMarkersInsteadOfBodies", deferred_wake, "poll-reply-marker-only",
                   "poll must deliver REAL_MESSAGE on normal send; got: __REPLY_TO__:notifier\n"
                   "__REPLY_TO__:notifier\n"}),
    test_support::RowName());

}  // namespace
