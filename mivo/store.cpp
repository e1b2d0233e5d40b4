#include "store.h"

#include "message.h"
#include "wake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace mivo {

namespace {

constexpr std::size_t max_id_bytes = 64;
constexpr std::size_t max_record_bytes = 1024 * 1024;
constexpr std::size_t max_token_bytes = 256;
constexpr std::string_view temp_prefix = ".tmp-";
constexpr std::string_view handed_prefix = ".handed-";
constexpr std::string_view aside_prefix = ".aside-";
constexpr std::string_view live_prefix = ".live-";
constexpr std::string_view new_live_prefix = ".new-live-";
constexpr std::size_t token_bytes = 32;
// The store's lock is held for a rename or for removing an empty perch: a sender waits long for it, since
// its message is written already; a cleanup gives up sooner and leaves the perch for the next one.
constexpr std::chrono::milliseconds sender_patience{10'000};
constexpr std::chrono::milliseconds cleanup_patience{2'000};

void warn(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool is_reserved_device_name(std::string_view id) {
    // Windows maps these names to devices in every directory; refusing them everywhere keeps a state tree
    // usable on both kinds of host.
    std::string base(id.substr(0, id.find('.')));
    for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9')
        return true;
    return false;
}

std::string fixed_width(std::uint64_t value, int width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*llu", width, static_cast<unsigned long long>(value));
    return buffer;
}

std::optional<std::uint64_t> number(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

bool is_gone(os::Pid pid) { return os::process_liveness(pid) == os::Liveness::gone; }

bool is_token(std::string_view text) {
    if (text.size() != token_bytes) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// "<message name>~<owner token>": the message and its owner; nullopt for anything else.
std::optional<std::pair<std::string, std::string>> split_claim(std::string_view entry) {
    auto tilde = entry.rfind('~');
    if (tilde == std::string_view::npos) return std::nullopt;
    std::string_view name = entry.substr(0, tilde), token = entry.substr(tilde + 1);
    if (!is_message_name(name) || !is_token(token)) return std::nullopt;
    return std::pair{std::string(name), std::string(token)};
}

// ".handed-<owner>-<n>": the owner whose log it is.
std::optional<std::string> log_owner(std::string_view entry) {
    if (!entry.starts_with(handed_prefix)) return std::nullopt;
    std::string_view rest = entry.substr(handed_prefix.size());
    if (rest.size() < token_bytes + 2 || rest[token_bytes] != '-' || !number(rest.substr(token_bytes + 1)))
        return std::nullopt;
    if (!is_token(rest.substr(0, token_bytes))) return std::nullopt;
    return std::string(rest.substr(0, token_bytes));
}

// A file somebody holds locked for as long as it lives (an owner's `.live-` file, a writer's temporary
// file): whether that somebody is gone. When it is, `lock` keeps the lock, so nobody else acts on it at the
// same time. Where the file system has no locks, the pid the file holds (or names, for a temporary file)
// decides. A file that cannot be opened counts as held: nothing is taken from a holder we cannot see.
bool holder_gone(const fs::path& path, std::optional<os::Pid> named_pid, os::File& lock) {
    std::error_code ec;
    lock = os::File::open_existing_lock(path, ec);
    if (ec) return os::is_not_found(ec);
    switch (lock.try_lock_for_liveness(true, ec)) {
    case os::File::Lock::taken: return true;
    case os::File::Lock::busy: return false;
    case os::File::Lock::unsupported: break;
    }
    if (!named_pid) {
        char digits[24];
        std::size_t got = lock.read(digits, sizeof digits - 1, ec);
        if (auto value = number(std::string_view(digits, got).substr(0, std::string_view(digits, got).find('\n'))))
            named_pid = static_cast<os::Pid>(*value);
    }
    return named_pid && is_gone(*named_pid);
}

// A new file under a fresh name `name_for(attempt)` gives, locked for as long as we live. The sweep of
// abandoned files takes what is not locked; a file it took between our creating and our locking it is
// created anew under another name.
os::File create_locked(const std::function<fs::path(int)>& name_for, fs::path& path, std::error_code& ec) {
    for (int attempt = 0;; ++attempt) {
        path = name_for(attempt);
        os::File file = os::File::create_new(path, ec);
        if (ec) return {};
        auto lock = file.try_lock_for_liveness(true, ec);
        if (ec) return {};
        if (lock == os::File::Lock::unsupported) return file;
        if (lock == os::File::Lock::taken && file.still_named(ec)) return file;
        if (ec) return {};
        if (attempt == 8) {
            ec = std::make_error_code(std::errc::device_or_resource_busy);
            return {};
        }
    }
}

std::string env_or_empty(const char* name) { return os::get_env(name).value_or(""); }

std::error_code not_found() { return std::make_error_code(std::errc::no_such_file_or_directory); }

}  // namespace

void test_point(std::string_view point) {
    static const std::string fault = env_or_empty("NATIVE_MIVO_FAULT_AT");
    static const std::string pause = "," + env_or_empty("NATIVE_MIVO_PAUSE_AT") + ",";
    if (!fault.empty() && fault == point) os::end_abruptly();
    if (pause.size() == 2 || pause.find("," + std::string(point) + ",") == std::string::npos) return;
    warn("PAUSED:" + std::string(point));
    fs::path until = os::path_from_utf8(env_or_empty("NATIVE_MIVO_PAUSE_DIR")) / os::path_from_utf8(point);
    while (os::kind_of(until) == os::Kind::missing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::string id_problem(std::string_view id) {
    if (id.empty()) return "a perch id cannot be empty";
    if (id == "." || id == "..") return "a perch id cannot be '.' or '..'";
    if (id[0] == '.') return "a perch id cannot begin with '.' (those names are the store's own)";
    if (id.size() > max_id_bytes) return "a perch id is at most 64 bytes long";
    for (char c : id) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return "a perch id cannot hold control characters";
        if (c == '/' || c == '\\') return "a perch id cannot hold path separators ('/' or '\\')";
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return "a perch id cannot hold any of < > : \" | ? *";
    }
    if (id.back() == '.' || id.back() == ' ') return "a perch id cannot end with '.' or a space";
    if (is_reserved_device_name(id)) return "a perch id cannot be a device name (CON, NUL, COM1, ...)";
    return {};
}

bool is_message_name(std::string_view name) {
    // <20 digits>-<10 digits>-<8 digits>.msg or .dfr
    if (name.size() != 20 + 1 + 10 + 1 + 8 + 4) return false;
    for (std::size_t i = 0; i < 40; ++i) {
        bool dash = i == 20 || i == 31;
        if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
    }
    return name.ends_with(".msg") || name.ends_with(".dfr");
}

Owner::~Owner() {
    if (!lock_) return;
    // Removed while still locked: nobody can take it for a dead owner's meanwhile.
    std::error_code ignored;
    os::remove_file(live_, ignored);
}

BodySource body_from(std::string_view text) {
    return [text, offset = std::size_t{0}](char* buffer, std::size_t size, std::error_code& ec) mutable {
        ec.clear();
        std::size_t n = std::min(size, text.size() - offset);
        std::copy_n(text.data() + offset, n, buffer);
        offset += n;
        return n;
    };
}

std::optional<std::string> read_small_file(const fs::path& path, std::size_t limit, std::error_code& ec) {
    os::File file = os::File::open_regular(path, ec);
    if (ec) return std::nullopt;
    std::string data;
    char buffer[4096];
    for (;;) {
        std::size_t got = file.read(buffer, sizeof buffer, ec);
        if (ec) return std::nullopt;
        if (got == 0) break;
        if (data.size() + got > limit) {
            ec = std::make_error_code(std::errc::file_too_large);
            return std::nullopt;
        }
        data.append(buffer, got);
    }
    return data;
}

std::vector<std::string> visible_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (os::Entry& entry : os::list_directory(dir, ec))
        if (!entry.name.empty() && entry.name[0] != '.') names.push_back(std::move(entry.name));
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<os::Pid> pid_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    std::string_view rest = name.substr(prefix.size());
    auto value = number(rest.substr(0, rest.find('-')));
    if (!value || *value == 0) return std::nullopt;
    return static_cast<os::Pid>(*value);
}

Store::Store(fs::path ulm_home) : root_(std::move(ulm_home)) {}

fs::path Store::perch_dir(std::string_view id) const { return mivoery() / os::path_from_utf8(id); }

bool Store::perch_exists(std::string_view id) const {
    return os::kind_of(mivoery()) == os::Kind::directory && os::kind_of(perch_dir(id)) == os::Kind::directory;
}

bool Store::is_ready(std::string_view id) const {
    return perch_exists(id) && os::kind_of(perch_dir(id) / "ready") == os::Kind::regular;
}

std::vector<std::string> Store::perch_ids() const {
    std::vector<std::string> ids;
    if (os::kind_of(mivoery()) != os::Kind::directory) return ids;  // a link could lead out of the tree
    std::error_code ec;
    for (os::Entry& entry : os::list_directory(mivoery(), ec)) {
        if (entry.kind != os::Kind::directory || entry.name[0] == '.') continue;  // "." names are ours, not perches
        if (id_problem(entry.name).empty()) ids.push_back(std::move(entry.name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<PerchRecord> Store::read_record(std::string_view id) const {
    if (!perch_exists(id)) return std::nullopt;
    fs::path path = perch_dir(id) / "info.json";
    if (os::kind_of(path) == os::Kind::missing) return std::nullopt;
    std::error_code ec;
    auto text = read_small_file(path, max_record_bytes, ec);
    std::optional<PerchRecord> record;
    if (text) record = decode_record(*text);
    if (!record) {
        warn("mivo: skipping the record of perch '" + std::string(id) +
             "': " + (ec ? ec.message() : std::string("not a valid record")));
    }
    return record;
}

void Store::replace_file(const fs::path& path, std::string_view data, std::error_code& ec) const {
    static std::atomic<unsigned> counter{0};
    fs::path temp;
    os::File file = create_locked(
        [&](int) {
            return path.parent_path() /
                   os::path_from_utf8(std::string(temp_prefix) + std::to_string(os::current_pid()) + "-" +
                                      std::to_string(counter++) + "-" + os::path_to_utf8(path.filename()));
        },
        temp, ec);
    if (!ec) file.write_all(data, ec);
    if (!ec) file.sync(ec);
    // Closed (its lock let go) only once renamed: a sweep must not take it for a dead writer's before.
    if (!ec) os::rename_replace(temp, path, ec);
    if (!ec) os::sync_directory(path.parent_path(), ec);
    std::error_code closed;
    file.close(closed);
    if (!ec) ec = closed;
    if (ec) {
        std::error_code ignored;
        os::remove_file(temp, ignored);
    }
}

void Store::ensure_root(std::error_code& ec) const {
    // ULM_HOME itself is the user's choice and may be a link; the tree inside it is ours.
    ec.clear();
    std::vector<fs::path> missing;
    for (fs::path at = root_; os::kind_of(at) == os::Kind::missing && at.has_relative_path(); at = at.parent_path())
        missing.push_back(at);
    for (auto it = missing.rbegin(); it != missing.rend() && !ec; ++it) os::make_directory(*it, ec);
    if (!ec) os::make_directory(mivoery(), ec);
}

void Store::ensure_subdir(std::string_view id, const char* sub, std::error_code& ec) const {
    ec.clear();
    if (!perch_exists(id)) {
        ec = not_found();
        return;
    }
    os::make_directory(perch_dir(id) / sub, ec);
}

void Store::check_directories(std::string_view id, std::error_code& ec) const {
    for (const char* sub : {"inbox", "claimed"}) {
        ensure_subdir(id, sub, ec);
        if (ec) return;
    }
}

void Store::register_perch(const PerchRecord& record, std::error_code& ec) {
    ensure_root(ec);
    if (ec) return;
    fs::path dir = perch_dir(record.mivo_id);
    os::make_directory(dir, ec);
    if (!ec) check_directories(record.mivo_id, ec);
    if (ec) return;
    sweep_abandoned(record.mivo_id);
    replace_file(dir / "info.json", encode_record(record), ec);
    if (ec && os::is_no_space(ec) && os::kind_of(dir / "info.json") == os::Kind::regular) {
        // A full disk must not keep a perch from being drained: its record stays as it was, and reading what
        // is queued needs no new blocks.
        warn("mivo: the record of perch '" + record.mivo_id + "' was kept as it was: " + ec.message());
        ec.clear();
    }
    if (ec) return;
    if (os::kind_of(dir / "ready") == os::Kind::regular) return;
    os::File ready = os::File::create_new(dir / "ready", ec);
    if (ec && os::is_exists(ec)) {
        // A concurrent setup got there first, or something that is not a file squats the name.
        if (os::kind_of(dir / "ready") == os::Kind::regular) ec.clear();
        return;
    }
    if (!ec) ready.close(ec);
}

bool Store::set_offline(std::string_view id, std::error_code& ec) {
    ec.clear();
    if (!perch_exists(id)) return false;
    sweep_abandoned(id);
    os::remove_file(perch_dir(id) / "ready", ec);
    if (ec && os::is_not_found(ec)) {
        ec.clear();
        return false;
    }
    return !ec;
}

void Store::restore_abandoned_asides() {
    if (os::kind_of(mivoery()) != os::Kind::directory) return;
    std::error_code ec;
    bool any = false;
    for (const os::Entry& entry : os::list_directory(mivoery(), ec))
        any = any || (entry.kind == os::Kind::directory && entry.name.starts_with(aside_prefix));
    if (!any) return;
    // A cleanup holds the lock from taking a perch aside until it is done with it: with the lock ours, every
    // aside there is is abandoned, whoever made it and in whatever pid namespace.
    os::File lock = lock_store(true, cleanup_patience, ec);
    if (ec) return;
    for (const os::Entry& entry : os::list_directory(mivoery(), ec)) {
        // ".aside-<id>-<pid>-<n>"
        if (entry.kind != os::Kind::directory || !entry.name.starts_with(aside_prefix)) continue;
        std::string_view rest = std::string_view(entry.name).substr(aside_prefix.size());
        auto last = rest.rfind('-');
        auto before = last == std::string_view::npos || last == 0 ? std::string_view::npos : rest.rfind('-', last - 1);
        if (before == std::string_view::npos || before == 0) continue;
        std::string id(rest.substr(0, before));
        if (!id_problem(id).empty()) continue;
        fs::path aside = mivoery() / os::path_from_utf8(entry.name);
        std::error_code step;
        os::rename_replace(aside, perch_dir(id), step);
        if (step) merge_aside(aside, id, step);
    }
}

void Store::merge_aside(const fs::path& aside, std::string_view id, std::error_code& ec) const {
    // The perch was made anew meanwhile. Everything keeps its name: a live poll's claims, logs and lock file
    // (still held: a rename keeps the file) stay its own in the new perch, and what dead owners left is then
    // settled like anywhere else. Nothing is returned to the inbox here.
    ec.clear();
    for (const char* sub : {"inbox", "claimed", "senders"}) {
        std::error_code step;
        ensure_subdir(id, sub, step);
        if (step) {
            if (!ec) ec = step;
            continue;
        }
        std::error_code list_ec;
        for (const os::Entry& entry : os::list_directory(aside / sub, list_ec)) {
            bool ours = std::string_view(sub) == "inbox" ? is_message_name(entry.name)
                        : std::string_view(sub) == "senders"
                            ? id_problem(entry.name).empty()
                            : split_claim(entry.name) || log_owner(entry.name) || entry.name.starts_with(live_prefix);
            if (!ours) continue;
            os::rename_replace(aside / sub / os::path_from_utf8(entry.name),
                               perch_dir(id) / sub / os::path_from_utf8(entry.name), step);
            if (step && !ec) ec = step;
        }
    }
    settle_claims(id, nullptr);
    if (!ec) os::remove_tree(aside, ec);
}

Store::Removal Store::remove_if_idle(std::string_view id, std::error_code& ec) {
    os::File lock = lock_store(true, cleanup_patience, ec);
    if (ec) return Removal::busy;
    // With the lock held no sender is amid a rename into the perch. Taken aside in one rename, it is out of
    // reach of every later sender (each goes by the perch's name), and whatever a sender completed before is
    // inside it to be seen.
    static std::atomic<unsigned> counter{0};
    fs::path aside =
        mivoery() / os::path_from_utf8(std::string(aside_prefix) + std::string(id) + "-" +
                                       std::to_string(os::current_pid()) + "-" + std::to_string(counter++));
    os::rename_replace(perch_dir(id), aside, ec);
    if (ec) return Removal::busy;
    test_point("cleanup-aside");
    std::size_t pending = 0;
    for (const std::string& name : visible_names(aside / "inbox")) pending += is_message_name(name) ? 1 : 0;
    for (const std::string& name : visible_names(aside / "claimed")) pending += split_claim(name) ? 1 : 0;
    bool live_owner = false;
    std::error_code list_ec;
    for (const os::Entry& entry : os::list_directory(aside / "claimed", list_ec)) {
        if (!entry.name.starts_with(live_prefix)) continue;
        os::File held;
        live_owner = live_owner || !holder_gone(aside / "claimed" / os::path_from_utf8(entry.name), {}, held);
    }
    if (pending == 0 && !live_owner) {
        if (os::fails_for_test("cleanup-remove")) ec = std::make_error_code(std::errc::device_or_resource_busy);
        else os::remove_tree(aside, ec);
        if (!ec) return Removal::removed;
        // Left half removed: back under its name, so it is neither hidden nor reported as gone.
        std::error_code back;
        os::rename_replace(aside, perch_dir(id), back);
        return Removal::failed;
    }
    // Something arrived: put it back. If the name was taken meanwhile (a sender cannot create a perch, but a
    // setup can), what it holds joins the new perch.
    os::rename_replace(aside, perch_dir(id), ec);
    if (!ec) return Removal::kept;
    merge_aside(aside, id, ec);
    return Removal::kept;
}

std::string Store::new_name(bool deferred) const {
    static std::atomic<std::uint64_t> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fixed_width(static_cast<std::uint64_t>(ns), 20) + "-" +
           fixed_width(static_cast<std::uint64_t>(os::current_pid()) % 10'000'000'000ULL, 10) + "-" +
           fixed_width(counter++ % 100'000'000ULL, 8) + (deferred ? ".dfr" : ".msg");
}

os::File Store::lock_store(bool exclusive, std::chrono::milliseconds patience, std::error_code& ec) const {
    os::File lock = lock_file(mivoery() / ".lock", exclusive, patience, ec);
    // A cleanup leaves its pid in the lock file, for whoever waits for it to say who holds it.
    if (!ec && exclusive) {
        std::error_code ignored;
        lock.write_all(fixed_width(static_cast<std::uint64_t>(os::current_pid()), 20) + "\n", ignored);
    }
    return lock;
}

os::File Store::lock_file(const fs::path& path, bool exclusive, std::chrono::milliseconds patience,
                          std::error_code& ec) const {
    // Tests that hold a lock to see the tool give up set a shorter wait than a user's disk may need.
    static const std::optional<std::uint64_t> test_patience = number(env_or_empty("NATIVE_MIVO_LOCK_WAIT_MS"));
    if (test_patience) patience = std::chrono::milliseconds(*test_patience);
    auto give_up = std::chrono::steady_clock::now() + patience;
    os::File lock = os::File::open_lock(path, ec);
    if (ec) return {};
    for (;;) {
        if (lock.try_lock(exclusive, ec)) return lock;
        if (ec) return {};
        if (std::chrono::steady_clock::now() >= give_up) {
            std::string holder;
            std::error_code read_ec;
            if (auto text = read_small_file(path, 64, read_ec)) {
                auto digits = number(text->substr(0, text->find('\n')));
                if (digits && *digits > 0)
                    holder = " (last taken exclusively by process " + std::to_string(*digits) + ")";
            }
            std::string waited = patience.count() % 1000 == 0 ? std::to_string(patience.count() / 1000) + " s"
                                                              : std::to_string(patience.count()) + " ms";
            warn("mivo: gave up after " + waited + " waiting for the lock " + os::path_to_utf8(path) + holder);
            ec = std::make_error_code(std::errc::resource_unavailable_try_again);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string Store::publish(const fs::path& temp_dir, const fs::path& final_dir, std::string_view sender,
                           const BodySource& body, bool deferred, Into into, std::error_code& ec) const {
    std::string token = os::random_token(ec);
    if (ec) return {};
    fs::path temp;
    os::File file = create_locked(
        [&](int attempt) {
            return temp_dir / os::path_from_utf8(std::string(temp_prefix) + std::to_string(os::current_pid()) + "-" +
                                                 token.substr(0, 16) + "-" + std::to_string(attempt));
        },
        temp, ec);
    if (ec) return {};
    std::string chunk;
    std::uint64_t body_bytes = 0;
    if (!ec) {
        chunk.reserve(copy_chunk + trailer_size);
        chunk.append(sender).append("\n");
        std::vector<char> buffer(copy_chunk);
        for (;;) {
            std::size_t got = body(buffer.data(), buffer.size(), ec);
            if (ec) break;
            chunk.append(buffer.data(), got);
            body_bytes += got;
            if (got == 0) chunk += message_trailer(body_bytes);
            if (got == 0 || chunk.size() >= copy_chunk) {
                file.write_all(chunk, ec);
                chunk.clear();
                if (ec || got == 0) break;
                test_point("send-chunk");
            }
        }
    }
    test_point("send-written");
    if (!ec) file.sync(ec);
    test_point("send-synced");
    std::string name;
    os::File lock;
    if (!ec) {
        lock = into == Into::perch ? lock_store(false, sender_patience, ec)
                                   : lock_file(final_dir / ".lock", true, sender_patience, ec);
    }
    if (!ec) {
        name = new_name(deferred);
        if (into == Into::commune) {
            // Names only grow, whatever the clock does: a download that has seen the last one misses nothing.
            std::vector<std::string> names = visible_names(final_dir);
            while (!names.empty() && !is_message_name(names.back())) names.pop_back();
            if (!names.empty() && names.back() >= name) {
                std::uint64_t stamp = 0;
                for (char c : std::string_view(names.back()).substr(0, 20))
                    stamp = stamp * 10 + static_cast<std::uint64_t>(c - '0');
                name = fixed_width(stamp + 1, 20) + name.substr(20);
            }
        }
        os::rename_replace(temp, final_dir / os::path_from_utf8(name), ec);
    }
    if (!ec) test_point("send-renamed");
    if (!ec) os::sync_directory(final_dir, ec);
    if (ec) {
        // A rename that happened is not undone: it may have reached the disk. The caller reports the failure.
        std::error_code ignored;
        file.close(ignored);
        os::remove_file(temp, ignored);
        return {};
    }
    file.close(ec);
    return ec ? std::string() : name;
}

std::string Store::spool(std::string_view target, std::string_view sender, const BodySource& body, bool deferred,
                         std::error_code& ec) {
    // The perch must exist already: a sender never creates one, so a perch being removed stays removed.
    ensure_subdir(target, "inbox", ec);
    if (ec) return {};
    sweep_abandoned(target);
    fs::path dir = perch_dir(target);
    // Who wrote to us is what `reply` answers; the note is an empty file named after the sender. It is made
    // first: a message is acknowledged only with its note in place.
    ensure_subdir(target, "senders", ec);
    if (ec) return {};
    fs::path note = dir / "senders" / os::path_from_utf8(sender);
    if (os::kind_of(note) == os::Kind::missing) {
        os::File file = os::File::create_new(note, ec);
        if (ec && os::is_exists(ec)) ec.clear();
        if (!ec) file.close(ec);
        if (!ec) os::sync_directory(dir / "senders", ec);
        if (ec) return {};
    }
    return publish(dir, dir / "inbox", sender, body, deferred, Into::perch, ec);
}

void Store::wake_polls(std::string_view id) const {
    if (!perch_exists(id)) return;
    fs::path dir = perch_dir(id) / "wake";
    if (os::kind_of(dir) != os::Kind::directory) return;
    for (const std::string& entry : visible_names(dir)) {
        auto dash = entry.find('-');
        auto port = number(std::string_view(entry).substr(0, dash));
        if (dash == std::string::npos || !port || *port == 0 || *port > 65535) continue;
        std::string token = entry.substr(dash + 1);
        if (!is_token(token)) continue;
        os::File held;
        if (holder_gone(perch_dir(id) / "claimed" / os::path_from_utf8(std::string(live_prefix) + token), {}, held)) {
            std::error_code ignored;
            os::remove_file(dir / os::path_from_utf8(entry), ignored);  // a killed poll's leftover: nobody listens
            continue;
        }
        std::error_code ec;
        auto secret = read_small_file(dir / os::path_from_utf8(entry), max_token_bytes, ec);
        if (!secret || secret->empty()) continue;  // being written, or not ours to read: no proof to present
        wake::knock(static_cast<std::uint16_t>(*port), *secret, std::chrono::milliseconds(150));
    }
}

bool Store::has_sender(std::string_view id, std::string_view sender) const {
    return perch_exists(id) && os::kind_of(perch_dir(id) / "senders") == os::Kind::directory &&
           os::kind_of(perch_dir(id) / "senders" / os::path_from_utf8(sender)) == os::Kind::regular;
}

std::vector<os::Entry> Store::queued(std::string_view id) const {
    std::vector<os::Entry> entries;
    if (!perch_exists(id)) return entries;
    fs::path inbox = perch_dir(id) / "inbox";
    if (os::kind_of(inbox) != os::Kind::directory) return entries;
    std::error_code ec;
    for (os::Entry& entry : os::list_directory(inbox, ec))
        if (is_message_name(entry.name)) entries.push_back(std::move(entry));
    std::sort(entries.begin(), entries.end(), [](const os::Entry& a, const os::Entry& b) { return a.name < b.name; });
    return entries;
}

std::vector<std::string> Store::strangers(std::string_view id) const {
    std::vector<std::string> names;
    if (!perch_exists(id)) return names;
    for (std::string& name : visible_names(perch_dir(id) / "inbox"))
        if (!is_message_name(name)) names.push_back(std::move(name));
    return names;
}

bool Store::is_deferred(std::string_view name) { return name.ends_with(".dfr"); }

std::size_t Store::count_pending(std::string_view id) const {
    if (!perch_exists(id)) return 0;
    std::size_t claims = 0;
    for (const std::string& name : visible_names(perch_dir(id) / "claimed")) claims += split_claim(name) ? 1 : 0;
    return queued(id).size() + claims;
}

Owner Store::enlist(std::string_view id, std::error_code& ec) const {
    Owner owner;
    ensure_subdir(id, "claimed", ec);
    if (ec) return owner;
    std::string token = os::random_token(ec);
    if (ec) return owner;
    fs::path dir = perch_dir(id) / "claimed";
    // Locked under a name nobody settles, then renamed into place with the lock held: whoever finds
    // `.live-<token>` and can take its lock knows its owner is gone.
    fs::path fresh = dir / os::path_from_utf8(std::string(new_live_prefix) + token);
    fs::path live = dir / os::path_from_utf8(std::string(live_prefix) + token);
    os::File lock = os::File::open_lock(fresh, ec);
    if (ec) return owner;
    if (lock.try_lock_for_liveness(true, ec) == os::File::Lock::busy && !ec)
        ec = std::make_error_code(std::errc::device_or_resource_busy);
    if (!ec) {
        // The pid is only for file systems without locks; on a full disk the lock alone has to do.
        lock.write_all(std::to_string(os::current_pid()) + "\n", ec);
        if (ec && os::is_no_space(ec)) ec.clear();
    }
    if (!ec) os::rename_replace(fresh, live, ec);
    if (ec) {
        std::error_code ignored;
        os::remove_file(fresh, ignored);
        return owner;
    }
    owner.perch_ = std::string(id);
    owner.token_ = std::move(token);
    owner.live_ = std::move(live);
    owner.lock_ = std::move(lock);
    return owner;
}

std::optional<fs::path> Store::claim(const Owner& owner, const std::string& name, std::error_code& ec) const {
    fs::path dir = perch_dir(owner.perch());
    fs::path source = dir / "inbox" / os::path_from_utf8(name);
    fs::path claimed = dir / "claimed" / os::path_from_utf8(name + "~" + owner.token());
    if (os::kind_of(dir / "claimed") != os::Kind::directory) {
        ensure_subdir(owner.perch(), "claimed", ec);
        if (ec) return std::nullopt;
    }
    os::rename_replace(source, claimed, ec);
    if (!ec) return claimed;
    // Only a source that is really gone means another poll has it; anything else is a failure to report.
    if (os::kind_of(source) == os::Kind::missing && os::kind_of(dir / "claimed") == os::Kind::directory) {
        ec.clear();
    }
    return std::nullopt;
}

void Store::unclaim(std::string_view id, const fs::path& claimed) const {
    std::string name = os::path_to_utf8(claimed.filename());
    name = name.substr(0, name.rfind('~'));
    std::error_code ignored;
    os::rename_replace(claimed, perch_dir(id) / "inbox" / os::path_from_utf8(name), ignored);
}

void Store::set_aside(const fs::path& entry) const {
    std::string name = os::path_to_utf8(entry.filename());
    std::error_code ec;
    os::rename_replace(entry, entry.parent_path() / os::path_from_utf8(std::string(aside_prefix) + name), ec);
    if (ec) os::remove_file(entry, ec);  // a name we cannot move aside would be tried again forever
}

fs::path Store::handed_log(const Owner& owner, unsigned serial) const {
    return perch_dir(owner.perch()) / "claimed" /
           os::path_from_utf8(std::string(handed_prefix) + owner.token() + "-" + std::to_string(serial));
}

std::size_t Store::settle_claims(std::string_view id, const Owner* self) const {
    if (!perch_exists(id)) return 0;
    fs::path dir = perch_dir(id) / "claimed";
    if (os::kind_of(dir) != os::Kind::directory) return 0;
    struct Owned {
        std::vector<std::string> claims;  // entry names
        std::vector<std::string> logs;
        bool live_file = false;
    };
    std::map<std::string, Owned> owners;
    std::error_code ec;
    for (const os::Entry& entry : os::list_directory(dir, ec)) {
        if (auto claim = split_claim(entry.name)) owners[claim->second].claims.push_back(entry.name);
        else if (auto owner = log_owner(entry.name)) owners[*owner].logs.push_back(entry.name);
        else if (entry.name.starts_with(live_prefix) && is_token(entry.name.substr(live_prefix.size())))
            owners[entry.name.substr(live_prefix.size())].live_file = true;
    }
    std::size_t returned = 0;
    for (auto& [token, owned] : owners) {
        bool own = self != nullptr && token == self->token();
        fs::path live = dir / os::path_from_utf8(std::string(live_prefix) + token);
        os::File lock;
        if (!own && !holder_gone(live, {}, lock)) continue;  // alive: its claims are its own
        // The owner is gone and its lock is ours (or it is us, between hand-overs). Its logs are read before
        // its claims are settled and removed only after, and its lock file last: whoever comes after a
        // settlement killed half-way finds all it needs.
        std::set<std::string> handed;
        if (own) handed = self->handed_unlogged_;
        for (const std::string& log_name : owned.logs) {
            std::error_code read_ec;
            os::File log = os::File::open_regular(dir / os::path_from_utf8(log_name), read_ec);
            if (read_ec) continue;
            std::string pending;
            char buffer[4096];
            for (;;) {
                std::size_t got = log.read(buffer, sizeof buffer, read_ec);
                if (read_ec || got == 0) break;
                pending.append(buffer, got);
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    std::string name = pending.substr(0, end);
                    if (is_message_name(name)) handed.insert(name);  // a torn last line names nothing
                }
                if (pending.size() > 4096) pending.clear();
            }
        }
        for (const std::string& entry : owned.claims) {
            fs::path claimed = dir / os::path_from_utf8(entry);
            std::string name = entry.substr(0, entry.rfind('~'));
            std::error_code step;
            if (handed.count(name)) {
                os::remove_file(claimed, step);
            } else {
                os::rename_replace(claimed, perch_dir(id) / "inbox" / os::path_from_utf8(name), step);
                if (!step) ++returned;
            }
        }
        for (const std::string& log_name : owned.logs) {
            std::error_code ignored;
            os::remove_file(dir / os::path_from_utf8(log_name), ignored);
        }
        if (own) self->handed_unlogged_.clear();
        if (!own && owned.live_file) {
            std::error_code ignored;
            os::remove_file(live, ignored);
        }
    }
    return returned;
}

bool Store::has_live_owner(std::string_view id) const {
    if (!perch_exists(id)) return false;
    fs::path dir = perch_dir(id) / "claimed";
    std::error_code ec;
    for (const os::Entry& entry : os::list_directory(dir, ec)) {
        if (!entry.name.starts_with(live_prefix)) continue;
        os::File held;
        if (!holder_gone(dir / os::path_from_utf8(entry.name), {}, held)) return true;
    }
    return false;
}

fs::path Store::register_wake(const Owner& owner, std::uint16_t port, std::string_view token,
                              std::error_code& ec) const {
    ensure_subdir(owner.perch(), "wake", ec);
    if (ec) return {};
    fs::path dir = perch_dir(owner.perch()) / "wake";
    fs::path entry = dir / os::path_from_utf8(std::to_string(port) + "-" + owner.token());
    // Written aside and renamed in, so a sender never reads half a token; owner-only, so only someone who may
    // read the perch can present it.
    replace_file(entry, token, ec);
    return ec ? fs::path() : entry;
}

void Store::sweep_abandoned(std::string_view id) const {
    if (!perch_exists(id)) return;
    // Messages are written in the perch's own directory, wake files in `wake`.
    for (const fs::path& dir : {perch_dir(id), perch_dir(id) / "wake"}) {
        if (os::kind_of(dir) != os::Kind::directory) continue;
        std::error_code ec;
        for (const os::Entry& entry : os::list_directory(dir, ec)) {
            auto pid = pid_after(entry.name, temp_prefix);
            if (!pid || entry.kind != os::Kind::regular) continue;
            // Its writer holds it locked while it lives.
            fs::path path = dir / os::path_from_utf8(entry.name);
            os::File held;
            if (!holder_gone(path, pid, held)) continue;
            std::error_code ignored;
            os::remove_file(path, ignored);
        }
    }
}

std::string Store::privacy_problem(std::optional<std::string_view> id) const {
    std::vector<fs::path> dirs{mivoery(), commune_dir()};
    if (id) {
        dirs.push_back(perch_dir(*id));
        for (const char* sub : {"inbox", "claimed", "senders", "wake"}) dirs.push_back(perch_dir(*id) / sub);
    }
    for (const fs::path& dir : dirs) {
        std::string problem = os::privacy_problem(dir);
        if (!problem.empty())
            return "the store's directory " + os::path_to_utf8(dir) + " cannot be trusted: " + problem;
    }
    return {};
}

std::string Store::append_commune(std::string_view sender, const BodySource& body, std::error_code& ec) {
    ensure_root(ec);
    if (!ec) os::make_directory(commune_dir(), ec);
    if (ec) return {};
    std::error_code list_ec;
    for (const os::Entry& entry : os::list_directory(commune_dir(), list_ec)) {
        auto pid = pid_after(entry.name, temp_prefix);
        if (!pid || entry.kind != os::Kind::regular) continue;
        fs::path path = commune_dir() / os::path_from_utf8(entry.name);
        os::File held;
        if (!holder_gone(path, pid, held)) continue;
        std::error_code ignored;
        os::remove_file(path, ignored);
    }
    return publish(commune_dir(), commune_dir(), sender, body, false, Into::commune, ec);
}

std::vector<std::string> Store::commune_entries() const {
    if (os::kind_of(commune_dir()) != os::Kind::directory) return {};
    std::error_code ec;
    os::File lock = lock_file(commune_dir() / ".lock", false, sender_patience, ec);
    std::vector<std::string> names;
    for (std::string& name : visible_names(commune_dir()))
        if (is_message_name(name)) names.push_back(std::move(name));
    return names;
}

}  // namespace mivo
