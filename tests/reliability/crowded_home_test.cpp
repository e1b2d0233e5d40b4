// A tool that leaves 200,000 small files in its home, and a check that fails on a later run: the failure is
// the same, message and all, with and without NATIVE_MIVO_ARTIFACTS, and the artifacts hold a bounded part of
// the home. Slow (the fake makes and the suite removes the files twice), so labelled `slow`.
#include "tests/reliability/reliability_support.h"

#include "platform/pipe.h"
#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

using namespace reliability;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timed {
    Ran ran;
    std::chrono::duration<double> took{};
};

Timed run_suite(const fs::path& temp, const std::optional<fs::path>& artifacts) {
    std::vector<platform::EnvChange> env = {{"FAKE_MIVO_MODE", "deliver-fails"},
                                            {"FAKE_MIVO_CROWD", "200000"},
                                            {"TMPDIR", temp.string()},
                                            {"NATIVE_MIVO_TIMEOUT", "30"},
                                            {owner_variable, owner_mark() + "." + temp.filename().string()},
                                            {"NATIVE_MIVO_ARTIFACTS", std::nullopt}};
    if (artifacts) env.back().value = artifacts->string();
    const auto start = Clock::now();
    Ran ran = run_process(SUITE_ON_FAKE_PATH, {"native_deliver", "--exact"}, env, {}, std::chrono::seconds(280));
    return {std::move(ran), Clock::now() - start};
}

// The report without what differs between any two runs (the time, the thread's id, the notice of a check
// running long on a busy machine) and the notes that say where the artifacts are or how to get them.
std::string comparable(const std::string& report) {
    std::string text = std::regex_replace(report, std::regex("finished in [0-9.]+s"), "finished in Xs");
    text = std::regex_replace(text, std::regex("thread '([a-z_]+)' \\([0-9]+\\)"), "thread '$1'");
    text = std::regex_replace(text, std::regex("test [a-z_]+ has been running for over [0-9]+ seconds\n"), "");
    return std::regex_replace(text, std::regex("note: [^\n]*\n"), "");
}

TEST(CrowdedHome, FailsTheSameWithAndWithoutArtifacts) {
    const fs::path temp = fresh_dir("crowded");
    const fs::path artifacts = temp / "artifacts";
    const Timed timed_without = run_suite(temp, std::nullopt);
    const Timed timed_with = run_suite(temp, artifacts);
    std::cerr << "without artifacts: " << timed_without.took.count()
              << " s; with artifacts: " << timed_with.took.count() << " s\n";
    const Ran& without = timed_without.ran;
    const Ran& with = timed_with.ran;
    ASSERT_TRUE(without.status && with.status) << describe(without) << describe(with);
    EXPECT_EQ(without.status->code, std::optional<std::int32_t>(101)) << describe(without);
    EXPECT_THAT(without.out, HasSubstr("deliver should exit 0")) << describe(without);
    EXPECT_EQ(with.status->code, without.status->code) << describe(with);
    EXPECT_EQ(comparable(with.out), comparable(without.out));

    std::ifstream in(artifacts / "native_deliver" / "transcript.txt", std::ios::binary);
    const std::string transcript((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(transcript, HasSubstr(" and whatever the walk had not reached: past the bound of 10000 entries\n"));
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(artifacts); it != fs::recursive_directory_iterator(); ++it) ++files;
    // Two homes (at the failure, before the failing run), each bounded, and the transcript, reproducer and
    // raw streams of the check's few runs.
    EXPECT_LE(files, 2 * 10'000 + 40u);
    EXPECT_EQ(homes_in(temp).size(), 0u);
}

}  // namespace
