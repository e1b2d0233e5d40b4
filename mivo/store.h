// The state tree under ULM_HOME and every change made to it.
//
//   mivoery/.lock                the store's lock: senders against a cleanup removing a perch
//   mivoery/<id>/ready           perch is online (empty file)
//   mivoery/<id>/info.json       the perch record
//   mivoery/<id>/inbox/<name>    one queued message per file (framed as message.h says)
//   mivoery/<id>/claimed/.live-<owner>         held locked by a live poll <owner> (a random token) all its life
//   mivoery/<id>/claimed/<name>~<owner>        a message that poll has taken and not yet finished handing over
//   mivoery/<id>/claimed/.handed-<owner>-<n>   names that poll has handed over in full, one per line
//   mivoery/<id>/wake/<port>-<owner>           a waiting poll's loopback wake port; holds the token a knock presents
//   mivoery/<id>/senders/<id>    who has sent this perch a message (what `reply` may answer)
//   mivoery/<id>/.tmp-<pid>-...  a file being written, held locked by its writer; removed once that lock is free
//   commune/<name>               the shared commune log, one entry per file, framed like a message
//   commune/.lock                publishers name and place entries under it, so names only ever grow
//
// Message names sort by time: <ns since epoch, 20 digits>-<pid, 10 digits>-<counter, 8 digits>.<kind>, kind
// "msg" or "dfr" (deferred). Only names of exactly that form are ever taken from an inbox or a hand-over log:
// anything else there was not made by the store and is set aside. Files appear under their final name only
// by an atomic rename of a complete file whose bytes were synced to the disk, and the directory is synced
// after the rename, before the sender is told: an acknowledged message survives a crash or power loss.
//
// Whether a poll is alive is told by its lock, never by its pid: the lock goes with the process however it
// ends, in whatever pid namespace it runs, and a reused pid cannot stand in for it.
//
// Nothing inside the tree is followed when it is a link: a perch directory or one of its subdirectories that
// is a link counts as absent (and cannot be set up), and inbox entries that are not regular files are set
// aside rather than read. Directories are created owner-only, and directories of the store owned by someone
// else or writable by group or others are refused.
#pragma once

#include "os.h"
#include "record.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace mivo {

namespace fs = std::filesystem;

// Why `id` cannot name a perch, or "" when it can. An id is one path component on every platform, and never
// begins with "." (those names are the store's own).
std::string id_problem(std::string_view id);

// Whether `name` is a message name as the store makes them (see above).
bool is_message_name(std::string_view name);

// A process whose claims on a perch's messages others must respect while it lives: it holds the lock on its
// `.live-<token>` file from before its first claim until it ends. Move-only; its file goes with it.
class Owner {
public:
    Owner() = default;
    Owner(Owner&&) noexcept = default;
    Owner& operator=(Owner&&) noexcept = default;
    ~Owner();
    const std::string& token() const noexcept { return token_; }
    const std::string& perch() const noexcept { return perch_; }
    // A message handed over in full whose claim could be neither logged nor removed: this owner's own
    // settlement removes it. (Should the owner die first, it is handed over again.)
    void note_handed_unlogged(const std::string& name) const { handed_unlogged_.insert(name); }

private:
    friend class Store;
    mutable std::set<std::string> handed_unlogged_;
    std::string perch_;
    std::string token_;
    std::filesystem::path live_;
    os::File lock_;
};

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

    enum class Removal { removed, kept, busy, failed };
    // Removes a perch that nothing is queued for and no poll owns, atomically with respect to senders: a
    // message acknowledged to its sender is never removed. `kept` when something turned out to be queued or
    // a poll is alive (the perch stays), `busy` when the perch could not be taken aside (nothing changed),
    // `failed` when it could not be removed in full (what is left is put back under its name).
    Removal remove_if_idle(std::string_view id, std::error_code& ec);
    // Puts back perches that a cleanup killed mid-way had taken aside, so no message stays out of reach. Done
    // under the store's lock, which that cleanup held: no aside found then is another's work in progress.
    void restore_abandoned_asides();

    // Notes the sender, then queues the message in the perch's inbox, synced to the disk before it returns;
    // returns the message's name. The body is copied in bounded chunks. Fails with not-found when the perch is
    // not (or no longer) there, and without queueing anything when the sender cannot be noted.
    std::string spool(std::string_view target, std::string_view sender, const BodySource& body, bool deferred,
                      std::error_code& ec);
    // Knocks on every wake port registered for the perch; entries of polls that are gone are removed.
    void wake_polls(std::string_view id) const;
    bool has_sender(std::string_view id, std::string_view sender) const;

    // Entries in the inbox that are named as messages, sorted (oldest first), with what they are.
    std::vector<os::Entry> queued(std::string_view id) const;
    // Entries in the inbox that the store did not name: never messages, to be set aside.
    std::vector<std::string> strangers(std::string_view id) const;
    static bool is_deferred(std::string_view name);
    std::size_t count_pending(std::string_view id) const;  // inbox plus claimed

    // Makes this process an owner of claims on the perch's messages, for as long as the result lives.
    Owner enlist(std::string_view id, std::error_code& ec) const;
    // Takes a message out of the inbox for `owner` alone; nullopt when another poll took it first (the
    // source is gone). Any other failure is an error.
    std::optional<fs::path> claim(const Owner& owner, const std::string& name, std::error_code& ec) const;
    // Puts a claimed message back into the inbox (it was not handed over in full).
    void unclaim(std::string_view id, const fs::path& claimed) const;
    // Moves an entry that cannot be a message out of the way, under a name no listing takes for a message.
    void set_aside(const fs::path& entry) const;
    // The one way claims are settled: those of owners whose lock is free (they are gone) and, when `self` is
    // given, this owner's own leftovers (called only between its hand-overs). What an owner logged as handed
    // over in full is removed, the rest goes back to the inbox; a claim whose owner holds its lock is never
    // touched. Returns how many went back.
    std::size_t settle_claims(std::string_view id, const Owner* self) const;
    // The record of what `owner` has handed over, so that its death leaves no doubt about it; `serial` tells
    // its logs apart.
    fs::path handed_log(const Owner& owner, unsigned serial) const;
    // Whether some owner of claims on the perch is alive (holds its lock).
    bool has_live_owner(std::string_view id) const;

    // Registers the wake port of `owner`'s poll under `token`; the entry is removed by the caller.
    fs::path register_wake(const Owner& owner, std::uint16_t port, std::string_view token, std::error_code& ec) const;

    // Removes in-progress files of writers that are gone from the perch directory and its `wake` directory.
    void sweep_abandoned(std::string_view id) const;

    // Why a directory of the store or of perch `id` (when given) may not be used, naming it; "" when all is
    // well. See os::privacy_problem.
    std::string privacy_problem(std::optional<std::string_view> id) const;

    // The commune log. An entry gets its name when it is placed, under the commune's lock, and names only
    // grow; the listing is taken under the same lock, so an entry never appears behind one listed before.
    std::string append_commune(std::string_view sender, const BodySource& body, std::error_code& ec);
    std::vector<std::string> commune_entries() const;
    fs::path commune_dir() const { return root_ / "commune"; }

    // Writes a small file atomically (temporary file, then rename).
    void replace_file(const fs::path& path, std::string_view data, std::error_code& ec) const;

private:
    fs::path mivoery() const { return root_ / "mivoery"; }
    std::string new_name(bool deferred) const;
    enum class Into { perch, commune };
    // A real subdirectory of a real perch directory, created when missing; refuses links.
    void ensure_subdir(std::string_view id, const char* sub, std::error_code& ec) const;
    void ensure_root(std::error_code& ec) const;
    // Writes the framed message into a new file in `temp_dir` and syncs it, then names it and renames it into
    // `final_dir`, holding the store's lock shared (into a perch) or the commune's lock (into the commune)
    // for the naming and the rename, and syncs `final_dir`. Returns the name.
    std::string publish(const fs::path& temp_dir, const fs::path& final_dir, std::string_view sender,
                        const BodySource& body, bool deferred, Into into, std::error_code& ec) const;
    // Moves what a perch taken aside holds into the perch made anew under its name, then settles claims.
    void merge_aside(const fs::path& aside, std::string_view id, std::error_code& ec) const;
    // The store's lock, taken within `patience`. A sender holds it shared while it renames a message into a
    // perch; a cleanup holds it exclusively while it takes an idle perch aside, looks into it and removes it.
    // A rename finds the directory it renames into before it acts, so without the lock a message could land
    // in a perch that a cleanup had just taken aside and found empty, and be removed after its sender was told
    // it was sent. Kept open (and held) by the returned file.
    os::File lock_store(bool exclusive, std::chrono::milliseconds patience, std::error_code& ec) const;
    os::File lock_file(const fs::path& path, bool exclusive, std::chrono::milliseconds patience,
                       std::error_code& ec) const;

    fs::path root_;
};

// A whole small file, refused when larger than `limit` bytes or not a regular file; nullopt with `ec` set.
std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit, std::error_code& ec);

// The sorted names in `dir` that do not start with "."; an absent directory has none.
std::vector<std::string> visible_names(const fs::path& dir);

// The pid that names an in-progress file ".tmp-<pid>-..."; nullopt for other names.
std::optional<os::Pid> pid_after(std::string_view name, std::string_view prefix);

// Where the tool stops or waits for a test: NATIVE_MIVO_FAULT_AT=<point> ends the process abruptly there (as
// kill -9 would), NATIVE_MIVO_PAUSE_AT=<point>[,<point>...] says "PAUSED:<point>" on standard error and waits
// there until a file named <point> exists in the directory NATIVE_MIVO_PAUSE_DIR. Unset, they cost one look
// at the environment per process. NATIVE_MIVO_FAIL_AT makes a step fail instead (see os::fails_for_test), and
// NATIVE_MIVO_LOCK_WAIT_MS replaces how long a lock is waited for.
void test_point(std::string_view point);

}  // namespace mivo
