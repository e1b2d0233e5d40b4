// The state tree under ULM_HOME and every change made to it.
//
//   mivoery/<id>/ready           perch is online (empty file)
//   mivoery/<id>/info.json       the perch record
//   mivoery/<id>/inbox/<name>    one queued message per file: the sender id, "\n", then the body bytes
//   mivoery/<id>/claimed/<name>~<pid>   a message a poll has taken and not yet finished handing over
//   mivoery/<id>/wake/<port>-<pid>      a waiting poll's loopback wake port
//   mivoery/<id>/senders/<id>    who has sent this perch a message (what `reply` may answer)
//   commune/<name>               the shared commune log, one entry per file, same format as a message
//
// Message names sort by time: <ns since epoch, 20 digits>-<pid, 10 digits>-<counter, 8 digits>.<kind>, kind
// "msg" or "dfr" (deferred). Files appear under their final name only by an atomic rename of a complete,
// written file, so a reader never sees a partial one; names starting with "." are such files in progress.
#pragma once

#include "os.h"
#include "record.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo {

namespace fs = std::filesystem;

// Why `id` cannot name a perch, or "" when it can. An id is one path component on every platform.
std::string id_problem(std::string_view id);

struct Message {
    std::string sender;
    std::string body;
};

// Splits a stored message; a file without the sender line counts as a body from "unknown".
Message parse_message(std::string_view stored);

// The line framing of a handed-over message: "__REPLY_TO__:" sender, then the body, newline-terminated.
std::string frame_message(std::string_view marker, const Message& message);

class Store {
public:
    explicit Store(fs::path ulm_home);

    const fs::path& root() const noexcept { return root_; }
    fs::path perch_dir(std::string_view id) const;

    bool perch_exists(std::string_view id) const;
    bool is_ready(std::string_view id) const;
    // Ids of the perch directories, sorted; entries that are not directories or not valid ids are skipped.
    std::vector<std::string> perch_ids() const;
    std::optional<PerchRecord> read_record(std::string_view id) const;

    // Creates the perch (keeping any queued messages), writes its record and marks it online.
    void register_perch(const PerchRecord& record, std::error_code& ec);
    // Marks the perch offline; returns whether it was online.
    bool set_offline(std::string_view id, std::error_code& ec);
    // Removes the whole perch directory.
    void remove_perch(std::string_view id, std::error_code& ec);

    // Queues a message durably in the perch's inbox and notes its sender; returns the message's name.
    std::string spool(std::string_view target, std::string_view sender, std::string_view body, bool deferred,
                      std::error_code& ec);
    // Knocks on every wake port registered for the perch; entries of polls that are gone are removed.
    void wake_polls(std::string_view id) const;
    bool has_sender(std::string_view id, std::string_view sender) const;

    // Names in the inbox, sorted (oldest first).
    std::vector<std::string> queued(std::string_view id) const;
    static bool is_deferred(std::string_view name);
    std::size_t count_pending(std::string_view id) const;  // inbox plus claimed

    // Takes a message out of the inbox for this process alone; nullopt when another poll took it first.
    std::optional<fs::path> claim(std::string_view id, const std::string& name, std::error_code& ec) const;
    // Puts a claimed message back into the inbox (output failed before it was handed over).
    void unclaim(std::string_view id, const fs::path& claimed) const;
    // Returns to the inbox what polls that died mid hand-over had claimed.
    void recover_claims(std::string_view id) const;

    // Registers a wake port for a poll of this process; the file is removed by `unregister_wake`.
    fs::path register_wake(std::string_view id, std::uint16_t port, std::error_code& ec) const;
    bool has_live_wake(std::string_view id) const;

    // The commune log.
    std::string append_commune(std::string_view sender, std::string_view body, std::error_code& ec);
    std::vector<std::string> commune_entries() const;
    fs::path commune_dir() const { return root_ / "commune"; }

    // Writes a small file atomically (temporary file, then rename).
    void replace_file(const fs::path& path, std::string_view data, std::error_code& ec) const;

private:
    fs::path mivoery() const { return root_ / "mivoery"; }
    std::string new_name(bool deferred) const;
    // Writes `data` complete beside `final_dir`, then renames it there under `name`.
    void publish(const fs::path& temp_dir, const fs::path& final_dir, const std::string& name,
                 std::string_view data, std::error_code& ec) const;

    fs::path root_;
};

// The whole file, or nullopt with `ec` set.
std::optional<std::string> read_file(const fs::path& path, std::error_code& ec);

// The sorted names in `dir` that do not start with "."; an absent directory has none.
std::vector<std::string> visible_names(const fs::path& dir);

}  // namespace mivo
