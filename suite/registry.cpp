#include "suite/registry.h"

#include "checks/deferred_wake.h"
#include "checks/delivery.h"
#include "checks/live.h"
#include "checks/perch_lifecycle.h"
#include "checks/poll_spool.h"
#include "checks/reply.h"
#include "checks/session.h"

#include <algorithm>
#include <array>

namespace suite {

namespace {

// Rows in ascending byte order of name. The line is no line of this repository, nor is checks_source_path one
// of its files: together they are the position the json listing (--list --format json) reports for the check.
// That listing's bytes must not change, so the numbers stay as they are rather than follow the checks' code; a
// new check takes the line one past the highest in use.
constexpr std::array rows = {
    integration_check("deferred_send_does_not_wake_idle_poll", 382, checks::deferred_send_does_not_wake_idle_poll),
    integration_check("native_cleanup_session_empty", 135, checks::native_cleanup_session_empty),
    integration_check("native_deliver", 165, checks::native_deliver),
    integration_check("native_deliver_no_target", 196, checks::native_deliver_no_target),
    integration_check("native_deliver_with_both_args_backward_compat", 615,
                      checks::native_deliver_with_both_args_backward_compat),
    integration_check("native_deliver_without_from_arg_resolution_error", 576,
                      checks::native_deliver_without_from_arg_resolution_error),
    integration_check("native_list_empty", 59, checks::native_list_empty),
    integration_check("native_live_commune_with_explicit_id", 748, checks::native_live_commune_with_explicit_id),
    integration_check("native_live_commune_without_self_id_resolution_error", 725,
                      checks::native_live_commune_without_self_id_resolution_error),
    integration_check("native_live_psyche_download_without_self_id_resolution_error", 779,
                      checks::native_live_psyche_download_without_self_id_resolution_error),
    integration_check("native_live_signoff_with_true_as_first_arg", 809,
                      checks::native_live_signoff_with_true_as_first_arg),
    integration_check("native_poll_and_deliver", 324, checks::native_poll_and_deliver),
    integration_check("native_reboot_without_id_resolution_error", 698,
                      checks::native_reboot_without_id_resolution_error),
    integration_check("native_reply", 220, checks::native_reply),
    integration_check("native_reply_without_my_id_resolution_error", 648,
                      checks::native_reply_without_my_id_resolution_error),
    integration_check("native_send_without_from_resolution_error", 673,
                      checks::native_send_without_from_resolution_error),
    integration_check("native_session_resume_empty", 150, checks::native_session_resume_empty),
    integration_check("native_session_resume_skip_worker", 270, checks::native_session_resume_skip_worker),
    integration_check("native_setup", 80, checks::native_setup),
    integration_check("native_spool_fallback", 523, checks::native_spool_fallback),
    integration_check("native_stop_all", 117, checks::native_stop_all),
    integration_check("native_stop_nonexistent", 100, checks::native_stop_nonexistent),
};

static_assert(std::is_sorted(rows.begin(), rows.end(), [](const Check& a, const Check& b) { return a.name < b.name; }));
static_assert(std::adjacent_find(rows.begin(), rows.end(),
                                 [](const Check& a, const Check& b) { return a.name == b.name; }) == rows.end());
// Two checks at one position would make the listing ambiguous.
static_assert([] {
    for (auto a = rows.begin(); a != rows.end(); ++a) {
        for (auto b = a + 1; b != rows.end(); ++b) {
            if (a->start_line == b->start_line) return false;
        }
    }
    return true;
}());

}  // namespace

CheckRegistry check_registry() { return rows; }

}  // namespace suite
