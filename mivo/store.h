// The state tree under ULM_HOME and every change made to it.
//
//   mivoery/.lock                the store's lock: senders against a cleanup removing a perch
//   mivoery/<id>/ready           perch is online (empty file)
//   mivoery/<id>/info.json       the perch record
//   mivoery/<id>/inbox/<name>    one queued message per file: the sender id, "\n", then the body bytes
//   mivoery/<id>/claimed/<name>~<pid>   a message a poll has taken and not yet finished handing over
//   mivoery/<id>/claimed/.handed-<pid>  names that poll has handed over in full, one per line
//   mivoery/<id>/wake/<port>-<pid>      a waiting poll's loopback wake port; holds the token a knock presents
//   mivoery/<id>/senders/<id>    who has sent this perch a message (what `reply` may answer)
//   mivoery/<id>/.tmp-<pid>-...  a file being written by process <pid>; removed once that process is gone
//   commune/<name>               the shared commune log, one entry per file, same format as a message
//
// Message names sort by time: <ns since epoch, 20 digits>-<pid, 10 digits>-<counter, 8 digits>.<kind>, kind
// "msg" or "dfr" (deferred). Files appear under their final name only by an atomic rename of a complete,
// written file, so a reader never sees a partial one; names starting with "." are never messages.
//
// Nothing inside the tree is followed when it is a link: a perch directory or one of its subdirectories that
// is a link counts as absent (and cannot be set up), and inbox entries that are not regular files are set
// aside rather than read. Directories are created owner-only.
#pragma once

#include "os.h"
#include "record.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo {

namespace fs = std::filesystem;

// Why `id` cannot name a perch, or "" when it can. An id is one path component on every platform.
std::string id_problem(std::string_view id);

// Where a message body comes from: fills `buffer` with up to `size` bytes, 0 at the end.
using BodySource = std::function<std::size_t(char* buffer, std::size_t size, std::error_code& ec)>;
BodySource body_from(std::string_view text);

// The bounded chunk in which every file is copied: memory stays flat whatever a body's size.
constexpr std::size_t copy_chunk = 64 * 1024;

class Store {
public:
    explicit Store(fs::path ulm_home);

    const fs::path& root() const noexcept { return root_; }
    fs::path perch_dir(std::string_view id) const;

    // A real directory (a link in its place is no perch).
    bool perch_exists(std::string_view id) const;
    bool is_ready(std::string_view id) const;
    // Ids of the perch directories, sorted; entries that are not directories or not valid ids are skipped.
    std::vector<std::string> perch_ids() const;
    // The record; nullopt when there is none or it cannot be read, with one line on standard error when it
    // is there but malformed (it is skipped, never fatal).
    std::optional<PerchRecord> read_record(std::string_view id) const;

    // Creates the perch (keeping any queued messages), writes its record and marks it online.
    void register_perch(const PerchRecord& record, std::error_code& ec);
    // Makes sure the perch's inbox and claimed directories are real directories (creating them when missing);
    // an error when a link or file stands in their place.
    void check_directories(std::string_view id, std::error_code& ec) const;
    // Marks the perch offline; returns whether it was online.
    bool set_offline(std::string_view id, std::error_code& ec);

    enum class Removal { removed, kept, busy };
    // Removes a perch that nothing is queued for, atomically with respect to senders: a message acknowledged
    // to its sender is never removed. `kept` when something turned out to be queued (the perch stays), `busy`
    // when the perch could not be taken aside (nothing changed).
    Removal remove_if_idle(std::string_view id, std::error_code& ec);
    // Puts back perches that a cleanup killed mid-way had taken aside, so no message stays out of reach.
    void restore_abandoned_asides();

    // Queues a message durably in the perch's inbox and notes its sender; returns the message's name. The
    // body is copied in bounded chunks. Fails with not-found when the perch is not (or no longer) there.
    std::string spool(std::string_view target, std::string_view sender, const BodySource& body, bool deferred,
                      std::error_code& ec);
    // Knocks on every wake port registered for the perch; entries of polls that are gone are removed.
    void wake_polls(std::string_view id) const;
    bool has_sender(std::string_view id, std::string_view sender) const;

    // Entries in the inbox that may be messages, sorted (oldest first), with what they are.
    std::vector<os::Entry> queued(std::string_view id) const;
    static bool is_deferred(std::string_view name);
    std::size_t count_pending(std::string_view id) const;  // inbox plus claimed

    // Takes a message out of the inbox for this process alone; nullopt when another poll took it first (the
    // source is gone). Any other failure is an error.
    std::optional<fs::path> claim(std::string_view id, const std::string& name, std::error_code& ec) const;
    // Puts a claimed message back into the inbox (it was not handed over in full).
    void unclaim(std::string_view id, const fs::path& claimed) const;
    // Moves an entry that cannot be a message out of the way, under a name no listing takes for a message.
    void set_aside(const fs::path& entry) const;
    // Settles what polls that died mid hand-over had claimed: what they handed over in full is removed, the
    // rest goes back to the inbox. `include_own` also settles entries under this process's id (left by a
    // dead process whose id we now carry). Returns how many went back.
    std::size_t recover_claims(std::string_view id, bool include_own) const;
    // The record of what this poll has handed over, so that its death leaves no doubt about it.
    fs::path handed_log(std::string_view id) const;

    // Registers a wake port for a poll of this process under `token`; the entry is removed by the caller.
    fs::path register_wake(std::string_view id, std::uint16_t port, std::string_view token, std::error_code& ec) const;
    bool has_live_wake(std::string_view id) const;

    // Removes in-progress files of writers that are gone from the perch directory and its `wake` directory.
    void sweep_abandoned(std::string_view id) const;

    // The commune log.
    std::string append_commune(std::string_view sender, const BodySource& body, std::error_code& ec);
    std::vector<std::string> commune_entries() const;
    fs::path commune_dir() const { return root_ / "commune"; }

    // Writes a small file atomically (temporary file, then rename).
    void replace_file(const fs::path& path, std::string_view data, std::error_code& ec) const;

private:
    fs::path mivoery() const { return root_ / "mivoery"; }
    std::string new_name(bool deferred) const;
    // A real subdirectory of a real perch directory, created when missing; refuses links.
    void ensure_subdir(std::string_view id, const char* sub, std::error_code& ec) const;
    void ensure_root(std::error_code& ec) const;
    // Writes the sender line and body into a new file in `temp_dir`, then renames it to `final_dir`/`name`,
    // holding the store's lock shared for the rename when `into_perch`.
    void publish(const fs::path& temp_dir, const fs::path& final_dir, const std::string& name, std::string_view sender,
                 const BodySource& body, bool into_perch, std::error_code& ec) const;
    // The store's lock, taken within `patience`. A sender holds it shared while it renames a message into a
    // perch; a cleanup holds it exclusively while it takes an idle perch aside, looks into it and removes it.
    // A rename finds the directory it renames into before it acts, so without the lock a message could land
    // in a perch that a cleanup had just taken aside and found empty, and be removed after its sender was told
    // it was sent. Kept open (and held) by the returned file.
    os::File lock_store(bool exclusive, std::chrono::milliseconds patience, std::error_code& ec) const;

    fs::path root_;
};

// A whole small file, refused when larger than `limit` bytes or not a regular file; nullopt with `ec` set.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit, std::error_code& ec);

// The sorted names in `dir` that do not start with "."; an absent directory has none.
std::vector<std::string> visible_names(const fs::path& dir);

// The pid that names an in-progress file ".tmp-<pid>-..." or a log ".handed-<pid>"; nullopt for other names.
std::optional<os::Pid> pid_after(std::string_view name, std::string_view prefix);

}  // namespace mivo
