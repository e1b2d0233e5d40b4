// The perch record format: records laid by other tools must read back, and what we write must round-trip.
#include "record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mivo {
namespace {

TEST(MivoRecord, ReadsHandLaidRecords) {
    auto normal = decode_record(
        R"({"mivo_id":"testbird","pid":999999,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":"test-session","state":"listener"})");
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->mivo_id, "testbird");
    EXPECT_EQ(normal->pid, 999999);
    EXPECT_EQ(normal->session_id, "test-session");
    EXPECT_EQ(normal->state, "listener");

    // Other writers may add members, nest values, reorder, pretty-print or escape freely.
    auto loose = decode_record(
        "\xEF\xBB\xBF{ \"state\" : \"working\",\n \"extra\": {\"a\": [1, 2.5e3, null, true]},"
        " \"session_id\": \"s\\u00e9\\ud83d\\ude00\\\"q\\\\\", \"pid\": -4, \"x\": false }");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->state, "working");
    EXPECT_EQ(loose->session_id, "s\xC3\xA9\xF0\x9F\x98\x80\"q\\");
    EXPECT_EQ(loose->pid, -4);
    EXPECT_EQ(loose->mivo_id, "");

    // A pid that is not a plain integer leaves the owner unknown rather than guessing one.
    auto odd_pid = decode_record(R"({"pid":12.5,"mivo_id":"x"})");
    ASSERT_TRUE(odd_pid);
    EXPECT_EQ(odd_pid->pid, 0);
}

TEST(MivoRecord, RefusesWhatIsNotAnObject) {
    for (const char* text : {"", "[]", "{", R"({"a":})", R"({"a" 1})", R"({"a":"unterminated})", R"({"a":1,})",
                             R"({"a":1} trailing)", R"({"a":"\q"})", R"({"a":tru})"}) {
        EXPECT_FALSE(decode_record(text)) << text;
    }
}

TEST(MivoRecord, BoundsTheNestingOfValuesItSkips) {
    // A record is flat; a little nesting in an unknown member is passed over, a hostile depth is refused
    // without running out of stack.
    auto shallow = decode_record(R"({"extra":[[{"a":[1,2]}]],"mivo_id":"kept"})");
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->mivo_id, "kept");
    for (std::size_t depth : {std::size_t{1000}, std::size_t{1000000}}) {
        std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
        EXPECT_FALSE(decode_record(deep)) << depth;
        std::string objects = R"({"x":)";
        for (std::size_t i = 0; i < depth / 10; ++i) objects += R"({"a":)";
        EXPECT_FALSE(decode_record(objects)) << depth;
    }
}

TEST(MivoRecord, WritesTheFixedMemberOrderAndRoundTripsAwkwardText) {
    PerchRecord record{"bird", 42, "listen", "2026-01-01T00:00:00Z", "quote\" back\\ nl\n ctl\x01 \xff", "listener"};
    std::string text = encode_record(record);
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("\n")));
    EXPECT_EQ(
        text.rfind(R"({"mivo_id":"bird","pid":42,"mode":"listen","started":"2026-01-01T00:00:00Z","session_id":")", 0),
        0u)
        << text;
    auto back = decode_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session_id, record.session_id);
    EXPECT_EQ(back->state, "listener");
}

TEST(MivoRecord, TimestampsAreUtcCalendarDates) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {1767225600, "2026-01-01T00:00:00Z"}, {951782400, "2000-02-29T00:00:00Z"},
        {4107542399, "2100-02-28T23:59:59Z"}, {-1, "1969-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, expected] : cases) EXPECT_EQ(utc_timestamp(seconds), expected) << seconds;
}

}  // namespace
}  // namespace mivo
