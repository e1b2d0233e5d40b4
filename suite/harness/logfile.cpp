#include "suite/harness/logfile.h"

#include "platform/files.h"
#include "tooling/format.h"

#include <cerrno>
#include <system_error>

namespace suite {

LogFile::LogFile(const std::string& path) {
    std::error_code ec;
    file_.reset(platform::open_for_writing(path, ec));
    if (!file_) throw std::system_error(ec, path);
}

std::string log_line(const Check& check, const CheckOutcome& outcome) {
    using R = CheckOutcome::Result;
    std::string line;
    switch (outcome.result) {
    case R::ok: line = "ok"; break;
    case R::failed:
    case R::time_limit_exceeded: line = "failed"; break;
    case R::ignored: line = "ignored"; break;
    }
    if (!outcome.reason.empty()) {
        // One line per check: a reason that spans lines is joined.
        std::string reason = outcome.reason;
        for (char& c : reason)
            if (c == '\n' || c == '\r') c = ' ';
        line += ": " + reason;
    }
    line += ' ';
    line.append(check.name);
    line += '\n';
    return line;
}

void LogFile::check_finished(const Check& check, const CheckOutcome& outcome) {
    std::string line = log_line(check, outcome);
    // Flushed line by line, so the log is complete up to the last finished check whatever ends the run.
    if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() || std::fflush(file_.get()) != 0)
        throw std::system_error(errno, std::generic_category(), "log file");
}

}  // namespace suite
