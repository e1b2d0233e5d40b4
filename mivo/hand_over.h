// Handing queued messages over to standard output, exactly once across any number of polls and any of them
// dying at any moment, except that the one message being written when a poll dies may be handed over again.
//
// A message is claimed (renamed out of the inbox under this process's id) before it is printed, so it goes to
// one poll only. Once all of its bytes were accepted by standard output, its name is appended to this poll's
// handed-over log and only then is the claim removed, by helper threads when there are many: removal waits on
// the disk, the log does not. Whoever settles a dead poll's claims removes the logged ones and returns the
// rest to the inbox. On any write error, everything not written in full goes back to the inbox. A log whose
// claims could not all be removed (the perch was taken aside meanwhile) is kept for the poll's own next
// settlement, never removed with claims still naming it.
#pragma once

#include "store.h"

#include <optional>
#include <string>

namespace mivo {

class HandedLog {
public:
    HandedLog(const Store& store, const Owner& owner) : store_(store), owner_(owner) {}
    ~HandedLog();
    HandedLog(const HandedLog&) = delete;
    HandedLog& operator=(const HandedLog&) = delete;

    // Notes that `name` was handed over in full; false when the note could not be made (the caller then
    // removes the claim at once instead).
    bool note(const std::string& name);
    // Ends this log. When every claim noted was removed it has nothing left to tell and goes; otherwise it
    // stays for the settlement, and the next hand-over writes a new one.
    void finish(bool all_removed);

private:
    const Store& store_;
    const Owner& owner_;
    unsigned serial_ = 0;
    os::File file_;
    bool unusable_ = false;
};

// Prints everything queued for `owner`'s perch, oldest first, claiming each message for `owner`. Returns how many messages were handed over, or nullopt
// when standard output failed (the reason was said on standard error; what was not written in full stays).
std::optional<std::size_t> hand_over(const Store& store, const Owner& owner, HandedLog& log);

}  // namespace mivo
