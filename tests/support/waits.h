// Waits in tests, each with a bound: a sign that never comes fails the test there, saying what it waited for,
// rather than at CTest's time limit with nothing said.
#pragma once

#include "platform/pipe.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace test_support {

// Far beyond any honest wait, even under a sanitizer; short of CTest's limit for a test.
inline constexpr std::chrono::milliseconds wait_bound = std::chrono::seconds(60);

// Asks `done` every few milliseconds until it holds (true) or `bound` has passed: then the test fails with
// "gave up after N ms waiting for WHAT" and the answer is false.
bool wait_until(std::string_view what, const std::function<bool()>& done, std::chrono::milliseconds bound = wait_bound);

// Reads `pipe` until `text` has arrived, the stream has ended or failed, or `bound` has passed (the test then
// fails, naming `text`); returns everything read. A blocking read is only made once there is something to
// read, so a writer that says nothing and never ends cannot hold the test.
std::string read_until(platform::PipeEnd& pipe, std::string_view text, std::chrono::milliseconds bound = wait_bound);

}  // namespace test_support
