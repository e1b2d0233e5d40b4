// A suite of three quick checks behind the real program entry, so that tests can run the harness as a process
// (closed or broken standard output) without the tool.
#include "suite/harness/capture.h"
#include "suite/harness/harness.h"
#include "tooling/expect.h"

#include <array>

namespace {
void passes() {}
void talks() { suite::check_output("talking\n"); }
void fails() { tooling::fail("probe failure"); }

constexpr std::array rows = {
    suite::integration_check("probe_fails", 10, fails),
    suite::integration_check("probe_passes", 20, passes),
    suite::integration_check("probe_talks", 30, talks),
};
}  // namespace

int main(int argc, char** argv) { suite::run_harness_and_exit(rows, argc, argv); }
