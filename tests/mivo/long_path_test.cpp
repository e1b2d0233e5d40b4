// Every command on a store that lies deep: a home of about 240 characters puts the store's files past the
// classic 260-character limit of Windows paths, where a call without the extended-length form fails.
#include "tool_harness.h"

#include <gtest/gtest.h>

namespace mivo_test {
namespace {

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

struct Step {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string marker;                   // on standard error
    std::optional<std::string> out = {};  // all of standard output, when it matters
};

TEST(MivoLongPaths, EveryCommandWorksInAStoreBeyondTheClassicPathLimit) {
    TempHome home(240);
    ASSERT_GE(home.path().string().size(), 240u);
    const std::string id = "a-perch-with-a-long-name-too";
    const std::vector<Step> steps = {
        {"setup", {"setup", id}, std::nullopt, 0, "READY:" + id},
        {"deliver", {"deliver", id, "first-sender"}, "delivered\n", 0, "SENT:" + id},
        {"send", {"send", id, "second-sender"}, "sent\n", 0, "SENT:" + id},
        {"send --deferred", {"send", id, "third-sender", "--deferred"}, "deferred\n", 0, "SENT:" + id},
        {"list", {"list"}, std::nullopt, 0, "", id + "\n"},
        {"poll claims and hands over everything",
         {"poll", id, "--once"},
         std::nullopt,
         0,
         "",
         framed("first-sender", "delivered\n") + framed("second-sender", "sent\n") +
             framed("third-sender", "deferred\n")},
        {"reply", {"reply", "third-sender", id}, "answer\n", 1, "NO_PERCH:third-sender"},
        {"live commune", {"live", "commune", id}, "shared\n", 0, "COMMUNED:" + id},
        {"live psyche-download",
         {"live", "psyche-download", id},
         std::nullopt,
         0,
         "DOWNLOADED:" + id,
         "__COMMUNE__:" + id + "\nshared\n"},
        {"stop", {"stop", id}, std::nullopt, 0, "STOPPED:" + id},
        {"list after stop", {"list", "--all"}, std::nullopt, 0, "", id + "\toffline\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ToolRun run = run_tool(home, step.args, {.input = step.input});
        EXPECT_EQ(run.code, step.code) << run.err;
        EXPECT_TRUE(contains(run.err, step.marker)) << run.err;
        if (step.out) {
            EXPECT_EQ(run.out, *step.out);
        }
    }

    // A waiting poll is woken through its registration in the deep store, and what it claims it hands over.
    ASSERT_EQ(run_tool(home, {"setup", id}).code, 0);
    Background poll(home, {"poll", id, "--once"});
    ASSERT_TRUE(poll.wait_for_err("WAITING:" + id, 10s)) << poll.err();
    ASSERT_EQ(run_tool(home, {"send", id, "waker"}, {.input = "wake up\n"}).code, 0);
    EXPECT_EQ(poll.wait_exit(10s), 0) << poll.err();
    EXPECT_EQ(poll.out(), framed("waker", "wake up\n"));
    // Nothing handed over stays behind: the next poll hands over the next message alone.
    ASSERT_EQ(run_tool(home, {"send", id, "last"}, {.input = "last\n"}).code, 0);
    EXPECT_EQ(run_tool(home, {"poll", id, "--once"}).out, framed("last", "last\n"));
}

}  // namespace
}  // namespace mivo_test
