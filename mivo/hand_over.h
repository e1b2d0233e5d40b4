// Handing queued messages over to standard output, exactly once across any number of polls and any of them
// dying at any moment, except that the one message being written when a poll dies may be handed over again.
//
// A message is claimed (renamed out of the inbox under this process's id) before it is printed, so it goes to
// one poll only. Once all of its bytes were accepted by standard output, its name is appended to this poll's
// handed-over log and only then is the claim removed, by helper threads when there are many: removal waits on
// the disk, the log does not. Whoever settles a dead poll's claims removes the logged ones and returns the
// rest to the inbox. On any write error, everything not written in full goes back to the inbox.
#pragma once

#include "store.h"

#include <optional>
#include <string>

namespace mivo {

class HandedLog {
public:
    HandedLog(const Store& store, std::string id) : store_(store), id_(std::move(id)) {}
    ~HandedLog();
    HandedLog(const HandedLog&) = delete;
    HandedLog& operator=(const HandedLog&) = delete;

    // Notes that `name` was handed over in full; false when the note could not be made (the caller then
    // removes the claim at once instead).
    bool note(const std::string& name);
    // Every claim noted so far is removed: the log has nothing left to tell.
    void clear();

private:
    const Store& store_;
    std::string id_;
    os::File file_;
    bool unusable_ = false;
};

// Prints everything queued for `id`, oldest first. Returns how many messages were handed over, or nullopt
// when standard output failed (the reason was said on standard error; what was not written in full stays).
std::optional<std::size_t> hand_over(const Store& store, const std::string& id, HandedLog& log);

}  // namespace mivo
