// --logfile: one line per finished check, "ok NAME", "failed NAME" or "ignored NAME", with ": REASON" after
// the result word when the result carries one. An existing file is replaced.
#pragma once

#include "suite/harness/events.h"

#include <cstdio>
#include <memory>
#include <string>

namespace suite {

class LogFile : public QuietListener {
public:
    // Opens (truncates) `path`; throws std::system_error when it cannot.
    explicit LogFile(const std::string& path);

    void check_finished(const Check& check, const CheckOutcome& outcome) override;

private:
    struct Closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};

// The log line of one finished check, its line end included.
std::string log_line(const Check& check, const CheckOutcome& outcome);

}  // namespace suite
