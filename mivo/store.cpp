#include "store.h"

#include "wake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace mivo {

namespace {

constexpr std::size_t max_id_bytes = 64;
constexpr std::size_t max_record_bytes = 1024 * 1024;
constexpr std::size_t max_token_bytes = 256;
constexpr std::string_view temp_prefix = ".tmp-";
constexpr std::string_view handed_prefix = ".handed-";
constexpr std::string_view aside_prefix = ".aside-";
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

// Parses "<digits><sep><digits>" as two numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> two_numbers(std::string_view text, char sep) {
    auto at = text.find(sep);
    if (at == std::string_view::npos) return std::nullopt;
    auto first = number(text.substr(0, at));
    auto second = number(text.substr(at + 1));
    if (!first || !second) return std::nullopt;
    return std::pair{*first, *second};
}

bool is_gone(os::Pid pid) { return os::process_liveness(pid) == os::Liveness::gone; }

std::error_code not_found() { return std::make_error_code(std::errc::no_such_file_or_directory); }

}  // namespace

std::string id_problem(std::string_view id) {
    if (id.empty()) return "a perch id cannot be empty";
    if (id == "." || id == "..") return "a perch id cannot be '.' or '..'";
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
    fs::path temp =
        path.parent_path() / os::path_from_utf8(std::string(temp_prefix) + std::to_string(os::current_pid()) + "-" +
                                                std::to_string(counter++) + "-" + os::path_to_utf8(path.filename()));
    os::File file = os::File::create_new(temp, ec);
    if (!ec) file.write_all(data, ec);
    if (!ec) file.close(ec);
    if (!ec) os::rename_replace(temp, path, ec);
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
    for (const os::Entry& entry : os::list_directory(mivoery(), ec)) {
        // ".aside-<id>-<pid>-<n>": a cleanup that died between taking a perch aside and removing it.
        if (entry.kind != os::Kind::directory || !entry.name.starts_with(aside_prefix)) continue;
        std::string_view rest = std::string_view(entry.name).substr(aside_prefix.size());
        auto last = rest.rfind('-');
        auto before = last == std::string_view::npos || last == 0 ? std::string_view::npos : rest.rfind('-', last - 1);
        if (before == std::string_view::npos || before == 0) continue;
        auto pid = number(rest.substr(before + 1, last - before - 1));
        std::string id(rest.substr(0, before));
        if (!pid || !id_problem(id).empty() || !is_gone(static_cast<os::Pid>(*pid))) continue;
        fs::path aside = mivoery() / os::path_from_utf8(entry.name);
        std::error_code step;
        os::rename_replace(aside, perch_dir(id), step);
        if (!step) continue;
        // The perch was made anew meanwhile: its messages join the new one.
        ensure_subdir(id, "inbox", step);
        if (step) continue;
        for (const char* sub : {"inbox", "claimed"}) {
            for (const std::string& name : visible_names(aside / sub)) {
                std::string message = name.substr(0, name.rfind('~'));
                os::rename_replace(aside / sub / os::path_from_utf8(name),
                                   perch_dir(id) / "inbox" / os::path_from_utf8(message), step);
            }
        }
        if (visible_names(aside / "inbox").empty() && visible_names(aside / "claimed").empty())
            os::remove_tree(aside, step);
    }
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
    std::size_t pending = visible_names(aside / "inbox").size() + visible_names(aside / "claimed").size();
    bool live_poll = false;
    for (const std::string& entry : visible_names(aside / "wake")) {
        auto numbers = two_numbers(entry, '-');
        live_poll = live_poll || (numbers && !is_gone(static_cast<os::Pid>(numbers->second)));
    }
    if (pending == 0 && !live_poll) {
        os::remove_tree(aside, ec);
        return Removal::removed;
    }
    // Something arrived: put it back. If the name was taken meanwhile (a sender cannot create a perch, but a
    // setup can), the messages move into the new perch one by one.
    os::rename_replace(aside, perch_dir(id), ec);
    if (!ec) return Removal::kept;
    std::error_code step;
    ensure_subdir(id, "inbox", step);
    for (const char* sub : {"inbox", "claimed"}) {
        for (const std::string& name : visible_names(aside / sub)) {
            std::string message = name.substr(0, name.rfind('~'));
            os::rename_replace(aside / sub / os::path_from_utf8(name),
                               perch_dir(id) / "inbox" / os::path_from_utf8(message), step);
            if (step && !ec) ec = step;
        }
    }
    if (!ec) os::remove_tree(aside, ec);
    return Removal::kept;
}

std::string Store::new_name(bool deferred) const {
    static std::atomic<std::uint64_t> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fixed_width(static_cast<std::uint64_t>(ns), 20) + "-" +
           fixed_width(static_cast<std::uint64_t>(os::current_pid()), 10) + "-" + fixed_width(counter++, 8) +
           (deferred ? ".dfr" : ".msg");
}

os::File Store::lock_store(bool exclusive, std::chrono::milliseconds patience, std::error_code& ec) const {
    auto give_up = std::chrono::steady_clock::now() + patience;
    os::File lock = os::File::open_lock(mivoery() / ".lock", ec);
    if (ec) return {};
    for (;;) {
        if (lock.try_lock(exclusive, ec)) return lock;
        if (ec) return {};
        if (std::chrono::steady_clock::now() >= give_up) {
            ec = std::make_error_code(std::errc::resource_unavailable_try_again);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void Store::publish(const fs::path& temp_dir, const fs::path& final_dir, const std::string& name,
                    std::string_view sender, const BodySource& body, bool into_perch, std::error_code& ec) const {
    fs::path temp =
        temp_dir / os::path_from_utf8(std::string(temp_prefix) + std::to_string(os::current_pid()) + "-" + name);
    os::File file = os::File::create_new(temp, ec);
    if (ec) return;
    std::string chunk;
    chunk.reserve(copy_chunk);
    chunk.append(sender).append("\n");
    std::vector<char> buffer(copy_chunk);
    for (;;) {
        std::size_t got = body(buffer.data(), buffer.size(), ec);
        if (ec) break;
        chunk.append(buffer.data(), got);
        if (got == 0 || chunk.size() >= copy_chunk) {
            file.write_all(chunk, ec);
            chunk.clear();
            if (ec || got == 0) break;
        }
    }
    if (!ec) file.close(ec);
    os::File lock;
    if (!ec && into_perch) lock = lock_store(false, sender_patience, ec);
    if (!ec) os::rename_replace(temp, final_dir / os::path_from_utf8(name), ec);
    if (ec) {
        std::error_code ignored;
        file.close(ignored);
        os::remove_file(temp, ignored);
    }
}

std::string Store::spool(std::string_view target, std::string_view sender, const BodySource& body, bool deferred,
                         std::error_code& ec) {
    // The perch must exist already: a sender never creates one, so a perch being removed stays removed.
    ensure_subdir(target, "inbox", ec);
    if (ec) return {};
    sweep_abandoned(target);
    fs::path dir = perch_dir(target);
    std::string name = new_name(deferred);
    publish(dir, dir / "inbox", name, sender, body, true, ec);
    if (ec) return {};
    // Who wrote to us is what `reply` answers; the note is an empty file named after the sender.
    std::error_code note_ec;
    ensure_subdir(target, "senders", note_ec);
    if (!note_ec && os::kind_of(dir / "senders" / os::path_from_utf8(sender)) == os::Kind::missing) {
        os::File note = os::File::create_new(dir / "senders" / os::path_from_utf8(sender), note_ec);
    }
    return name;
}

void Store::wake_polls(std::string_view id) const {
    if (!perch_exists(id)) return;
    fs::path dir = perch_dir(id) / "wake";
    if (os::kind_of(dir) != os::Kind::directory) return;
    for (const std::string& entry : visible_names(dir)) {
        auto numbers = two_numbers(entry, '-');
        if (!numbers || numbers->first == 0 || numbers->first > 65535) continue;
        auto pid = static_cast<os::Pid>(numbers->second);
        if (is_gone(pid)) {
            std::error_code ignored;
            os::remove_file(dir / os::path_from_utf8(entry),
                            ignored);  // a killed poll's leftover: nobody listens there
            continue;
        }
        std::error_code ec;
        auto token = read_small_file(dir / os::path_from_utf8(entry), max_token_bytes, ec);
        if (!token || token->empty()) continue;  // being written, or not ours to read: no proof to present
        wake::knock(static_cast<std::uint16_t>(numbers->first), *token, std::chrono::milliseconds(150));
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
        if (!entry.name.empty() && entry.name[0] != '.') entries.push_back(std::move(entry));
    std::sort(entries.begin(), entries.end(), [](const os::Entry& a, const os::Entry& b) { return a.name < b.name; });
    return entries;
}

bool Store::is_deferred(std::string_view name) { return name.ends_with(".dfr"); }

std::size_t Store::count_pending(std::string_view id) const {
    if (!perch_exists(id)) return 0;
    return queued(id).size() + visible_names(perch_dir(id) / "claimed").size();
}

std::optional<fs::path> Store::claim(std::string_view id, const std::string& name, std::error_code& ec) const {
    fs::path dir = perch_dir(id);
    fs::path source = dir / "inbox" / os::path_from_utf8(name);
    fs::path claimed = dir / "claimed" / os::path_from_utf8(name + "~" + std::to_string(os::current_pid()));
    if (os::kind_of(dir / "claimed") != os::Kind::directory) {
        ensure_subdir(id, "claimed", ec);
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

fs::path Store::handed_log(std::string_view id) const {
    return perch_dir(id) / "claimed" /
           os::path_from_utf8(std::string(handed_prefix) + std::to_string(os::current_pid()));
}

std::size_t Store::recover_claims(std::string_view id, bool include_own) const {
    if (!perch_exists(id)) return 0;
    fs::path dir = perch_dir(id) / "claimed";
    if (os::kind_of(dir) != os::Kind::directory) return 0;
    std::error_code ec;
    std::vector<os::Entry> entries = os::list_directory(dir, ec);
    auto settled = [&](os::Pid pid) { return pid == os::current_pid() ? include_own : is_gone(pid); };

    // First the dead polls' logs: what they handed over in full is done with. The log is read before the
    // claims are listed, and removed only after every claim of its poll was settled, so that two polls
    // recovering at once agree on every message.
    std::vector<os::Pid> dead_logs;
    for (const os::Entry& entry : entries) {
        auto pid = pid_after(entry.name, handed_prefix);
        if (!pid || !settled(*pid)) continue;
        dead_logs.push_back(*pid);
        os::File log = os::File::open_regular(dir / os::path_from_utf8(entry.name), ec);
        if (ec) continue;
        std::string pending;
        char buffer[4096];
        std::string suffix = "~" + std::to_string(*pid);
        for (;;) {
            std::size_t got = log.read(buffer, sizeof buffer, ec);
            if (ec || got == 0) break;
            pending.append(buffer, got);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                std::string name = pending.substr(0, end);
                if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
                    name.find('\\') != std::string::npos)
                    continue;
                std::error_code ignored;
                os::remove_file(dir / os::path_from_utf8(name + suffix), ignored);
            }
            if (pending.size() > 4096) pending.clear();  // no name is that long: not a log of ours
        }
    }
    std::size_t returned = 0;
    for (const std::string& entry : visible_names(dir)) {
        auto tilde = entry.rfind('~');
        if (tilde == std::string::npos) continue;
        auto pid = number(std::string_view(entry).substr(tilde + 1));
        if (!pid || !settled(static_cast<os::Pid>(*pid))) continue;
        fs::path claimed = dir / os::path_from_utf8(entry);
        if (os::kind_of(claimed) == os::Kind::missing) continue;
        unclaim(id, claimed);
        ++returned;
    }
    for (os::Pid pid : dead_logs) {
        std::error_code ignored;
        os::remove_file(dir / os::path_from_utf8(std::string(handed_prefix) + std::to_string(pid)), ignored);
    }
    return returned;
}

fs::path Store::register_wake(std::string_view id, std::uint16_t port, std::string_view token,
                              std::error_code& ec) const {
    ensure_subdir(id, "wake", ec);
    if (ec) return {};
    fs::path dir = perch_dir(id) / "wake";
    std::string name = std::to_string(port) + "-" + std::to_string(os::current_pid());
    fs::path entry = dir / os::path_from_utf8(name);
    // Written aside and renamed in, so a sender never reads half a token; owner-only, so only someone who may
    // read the perch can present it.
    replace_file(entry, token, ec);
    return ec ? fs::path() : entry;
}

bool Store::has_live_wake(std::string_view id) const {
    if (!perch_exists(id)) return false;
    for (const std::string& entry : visible_names(perch_dir(id) / "wake")) {
        auto numbers = two_numbers(entry, '-');
        if (numbers && !is_gone(static_cast<os::Pid>(numbers->second))) return true;
    }
    return false;
}

void Store::sweep_abandoned(std::string_view id) const {
    if (!perch_exists(id)) return;
    // Messages are written in the perch's own directory, wake files in `wake`.
    for (const fs::path& dir : {perch_dir(id), perch_dir(id) / "wake"}) {
        if (os::kind_of(dir) != os::Kind::directory) continue;
        std::error_code ec;
        for (const os::Entry& entry : os::list_directory(dir, ec)) {
            auto pid = pid_after(entry.name, temp_prefix);
            if (!pid || *pid == os::current_pid() || !is_gone(*pid)) continue;
            std::error_code ignored;
            if (entry.kind == os::Kind::directory) os::remove_tree(dir / os::path_from_utf8(entry.name), ignored);
            else os::remove_file(dir / os::path_from_utf8(entry.name), ignored);
        }
    }
}

std::string Store::append_commune(std::string_view sender, const BodySource& body, std::error_code& ec) {
    ensure_root(ec);
    if (!ec) os::make_directory(commune_dir(), ec);
    if (ec) return {};
    std::error_code list_ec;
    for (const os::Entry& entry : os::list_directory(commune_dir(), list_ec)) {
        auto pid = pid_after(entry.name, temp_prefix);
        if (!pid || *pid == os::current_pid() || !is_gone(*pid)) continue;
        std::error_code ignored;
        os::remove_file(commune_dir() / os::path_from_utf8(entry.name), ignored);
    }
    std::string name = new_name(false);
    publish(commune_dir(), commune_dir(), name, sender, body, false, ec);
    return ec ? std::string() : name;
}

std::vector<std::string> Store::commune_entries() const {
    if (os::kind_of(commune_dir()) != os::Kind::directory) return {};
    return visible_names(commune_dir());
}

}  // namespace mivo
