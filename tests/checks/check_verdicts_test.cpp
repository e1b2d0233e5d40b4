// The checks against the fake tool: in its good mode every check passes; in each faulty mode the checks
// named in check_facts.h fail with exactly the message given there, or rightly pass. No check leaves its home
// behind, and the fake is given exactly the runs the facts list.
#include "suite/registry.h"
#include "tests/checks/check_facts.h"
#include "tests/fake_tool/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using check_facts::Check;
using check_facts::CheckFacts;
using test_support::ScopedEnv;

// Every check of the registry has its row, in the registry's order, with the function the registry runs: a
// check added without one fails here, by name, rather than going untested below.
TEST(CheckFacts, OneRowPerCheckOfTheRegistryInItsOrder) {
    std::vector<std::string> registered;
    for (const suite::Check& check : suite::check_registry()) registered.emplace_back(check.name);
    std::vector<std::string> described;
    for (const CheckFacts& row : check_facts::all_checks()) described.emplace_back(row.check.name);
    std::vector<std::string> without_row;
    for (const std::string& name : registered) {
        if (std::find(described.begin(), described.end(), name) == described.end()) without_row.push_back(name);
    }
    EXPECT_EQ(without_row, std::vector<std::string>{}) << "checks of the registry without a row in check_facts.h";
    EXPECT_EQ(described, registered) << "check_facts.h's rows, in the registry's order";
    for (const suite::Check& check : suite::check_registry()) {
        for (const CheckFacts& row : check_facts::all_checks()) {
            if (row.check.name == check.name) {
                EXPECT_EQ(row.check.run, check.entry) << check.name;
            }
        }
    }
}

struct Verdict {
    std::string mode;
    Check check;
    std::optional<std::string> failure;  // nullopt: the check passes
};

void PrintTo(const Verdict& v, std::ostream* os) { *os << v.mode << " / " << v.check.name; }

std::vector<Verdict> verdicts() {
    std::vector<Verdict> rows;
    for (const CheckFacts& row : check_facts::fake_tool_checks()) rows.push_back({"good", row.check, std::nullopt});
    for (const CheckFacts& row : check_facts::fake_tool_checks()) {
        for (const check_facts::Fault& fault : row.faults) rows.push_back({fault.mode, row.check, fault.failure});
    }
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
                             return check_facts::test_name(info.param.mode + "__" + std::string(info.param.check.name));
                         });

// With MIVO_SESSION_ID set in the suite's own environment: the runs that remove it never see it, all the
// others do, and every check still passes. The fake logs each run it is given, in order.
class SessionVariableTest : public ::testing::TestWithParam<CheckFacts> {};

TEST_P(SessionVariableTest, RemovedExactlyWhereTheCheckRemovesItAndKeptElsewhere) {
    const CheckFacts& t = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Checks, SessionVariableTest, ::testing::ValuesIn(check_facts::fake_tool_checks()),
                         [](const ::testing::TestParamInfo<CheckFacts>& info) {
                             return std::string(info.param.check.name);
                         });

}  // namespace
