// The perch record (info.json): one JSON object on one line, members in a fixed order. Records may also be
// laid by other tools, so reading accepts any flat JSON object and keeps what it recognises.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mivo {

struct PerchRecord {
    std::string mivo_id;
    std::int64_t pid = 0;
    std::string mode = "listen";
    std::string started;     // UTC, ISO 8601 with a Z suffix
    std::string session_id;  // "" when the perch belongs to no session
    std::string state = "listener";
};

std::string encode_record(const PerchRecord& record);

// nullopt when `text` is not a JSON object. Members of other types than expected, and unknown members, are
// ignored; a missing member keeps its default (pid 0 means "unknown owner").
std::optional<PerchRecord> decode_record(std::string_view text);

// JSON string contents for `text`: quotes, backslashes and control characters escaped, other bytes kept.
std::string json_escape(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since the Unix epoch.
std::string utc_timestamp(std::int64_t seconds_since_epoch);

}  // namespace mivo
