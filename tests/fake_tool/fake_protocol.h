// What the fake tool and the tests that drive it agree on: the variables that select its behaviour and the
// patterns it writes. Shared so that a test builds the bytes it expects the same way the fake builds them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace fake_tool {

// Name of the mivo behaviour to show ("good" when unset); see the table at the top of fake_mivo.cpp.
inline constexpr const char* mode_variable = "FAKE_MIVO_MODE";
// When set, every run appends one line "ARGS | session=VALUE | stdin=BYTES" to this file.
inline constexpr const char* log_variable = "FAKE_MIVO_LOG";
// The directory outside the home where the mode "ready-outside-home" leaves the ready marker.
inline constexpr const char* elsewhere_variable = "FAKE_MIVO_ELSEWHERE";
// When set to a command name, the fake removes its own program path (a symlink only) after running that
// command, so the next run of the same check cannot start.
inline constexpr const char* vanish_after_variable = "FAKE_MIVO_VANISH_AFTER";
// When set to a path, every mivo command waits, before it exits, until that path exists: a test then acts
// while the check is certainly still running.
inline constexpr const char* gate_variable = "FAKE_MIVO_GATE";

// When set to a number N, every setup also leaves N small files in $ULM_HOME/crowd/, in any mode: a home far
// larger than a tool should leave.
inline constexpr const char* crowd_variable = "FAKE_MIVO_CROWD";

// Lines "<tag><7-digit number>\n", numbered from 0: a lost, doubled or reordered chunk shows in a comparison.
inline std::string numbered_lines(char tag, std::size_t count) {
    std::string text;
    text.reserve(count * 9);
    char line[32];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "%c%07zu\n", tag, i);
        text.append(line);
    }
    return text;
}

// How the log shows standard input: printable ASCII as it is, a backslash as "\\", line feed as "\n",
// any other byte as "\xHH".
inline std::string escape_bytes(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace fake_tool
