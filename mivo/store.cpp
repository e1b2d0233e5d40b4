#include "store.h"

#include "wake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>

namespace mivo {

namespace {

constexpr std::size_t max_id_bytes = 64;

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

// Parses "<digits><sep><digits>" as two numbers.
std::optional<std::pair<std::uint64_t, std::uint64_t>> two_numbers(std::string_view text, char sep) {
    auto at = text.find(sep);
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return std::nullopt;
    std::uint64_t parts[2] = {0, 0};
    std::string_view pieces[2] = {text.substr(0, at), text.substr(at + 1)};
    for (int i = 0; i < 2; ++i) {
        if (pieces[i].size() > 18) return std::nullopt;
        for (char c : pieces[i]) {
            if (c < '0' || c > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    return std::pair{parts[0], parts[1]};
}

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

Message parse_message(std::string_view stored) {
    auto end = stored.find('\n');
    if (end == std::string_view::npos) return {"unknown", std::string(stored)};
    return {std::string(stored.substr(0, end)), std::string(stored.substr(end + 1))};
}

std::string frame_message(std::string_view marker, const Message& message) {
    std::string out;
    out.reserve(marker.size() + message.sender.size() + message.body.size() + 2);
    out.append(marker).append(message.sender).append("\n").append(message.body);
    if (message.body.empty() || message.body.back() != '\n') out += '\n';
    return out;
}

std::optional<std::string> read_file(const fs::path& path, std::error_code& ec) {
    ec.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code probe;
        bool there = fs::exists(path, probe);
        ec = std::make_error_code(there ? std::errc::permission_denied : std::errc::no_such_file_or_directory);
        return std::nullopt;
    }
    std::string data;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) data.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    return data;
}

std::vector<std::string> visible_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = os::path_to_utf8(it->path().filename());
        if (!name.empty() && name[0] != '.') names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Store::Store(fs::path ulm_home) : root_(std::move(ulm_home)) {}

fs::path Store::perch_dir(std::string_view id) const { return mivoery() / os::path_from_utf8(id); }

bool Store::perch_exists(std::string_view id) const {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(perch_dir(id), ec));
}

bool Store::is_ready(std::string_view id) const {
    std::error_code ec;
    return fs::exists(perch_dir(id) / "ready", ec);
}

std::vector<std::string> Store::perch_ids() const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(mivoery(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        if (!fs::is_directory(it->symlink_status(status_ec))) continue;  // a link could lead out of the tree
        std::string name = os::path_to_utf8(it->path().filename());
        if (id_problem(name).empty()) ids.push_back(std::move(name));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<PerchRecord> Store::read_record(std::string_view id) const {
    std::error_code ec;
    auto text = read_file(perch_dir(id) / "info.json", ec);
    if (!text) return std::nullopt;
    return decode_record(*text);
}

void Store::replace_file(const fs::path& path, std::string_view data, std::error_code& ec) const {
    static std::atomic<unsigned> counter{0};
    fs::path temp = path.parent_path() /
                    os::path_from_utf8("." + os::path_to_utf8(path.filename()) + ".tmp-" +
                                       std::to_string(os::current_pid()) + "-" + std::to_string(counter++));
    os::write_new_file(temp, data, ec);
    if (!ec) os::rename_replace(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return;
    }
}

void Store::register_perch(const PerchRecord& record, std::error_code& ec) {
    fs::path dir = perch_dir(record.mivo_id);
    fs::create_directories(dir / "inbox", ec);
    if (ec) return;
    replace_file(dir / "info.json", encode_record(record), ec);
    if (ec) return;
    std::error_code exists_ec;
    if (fs::exists(dir / "ready", exists_ec)) return;
    os::write_new_file(dir / "ready", {}, ec);
    if (ec == std::errc::file_exists) ec.clear();  // a concurrent setup got there first
}

bool Store::set_offline(std::string_view id, std::error_code& ec) {
    ec.clear();
    bool removed = fs::remove(perch_dir(id) / "ready", ec);
    if (ec && os::is_not_found(ec)) ec.clear();
    return removed;
}

void Store::remove_perch(std::string_view id, std::error_code& ec) {
    ec.clear();
    fs::remove_all(perch_dir(id), ec);  // does not follow links, so nothing outside the tree goes
}

std::string Store::new_name(bool deferred) const {
    static std::atomic<std::uint64_t> counter{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return fixed_width(static_cast<std::uint64_t>(ns), 20) + "-" +
           fixed_width(static_cast<std::uint64_t>(os::current_pid()), 10) + "-" + fixed_width(counter++, 8) +
           (deferred ? ".dfr" : ".msg");
}

void Store::publish(const fs::path& temp_dir, const fs::path& final_dir, const std::string& name,
                    std::string_view data, std::error_code& ec) const {
    fs::path temp = temp_dir / os::path_from_utf8(".tmp-" + name);
    os::write_new_file(temp, data, ec);
    if (!ec) os::rename_replace(temp, final_dir / os::path_from_utf8(name), ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return;
    }
}

std::string Store::spool(std::string_view target, std::string_view sender, std::string_view body, bool deferred,
                         std::error_code& ec) {
    fs::path dir = perch_dir(target);
    fs::create_directories(dir / "inbox", ec);
    if (ec) return {};
    std::string name = new_name(deferred);
    std::string stored;
    stored.reserve(sender.size() + 1 + body.size());
    stored.append(sender).append("\n").append(body);
    publish(dir, dir / "inbox", name, stored, ec);
    if (ec) return {};
    // Who wrote to us is what `reply` answers; the note is an empty file named after the sender.
    std::error_code note_ec;
    fs::create_directories(dir / "senders", note_ec);
    if (!note_ec) {
        os::write_new_file(dir / "senders" / os::path_from_utf8(sender), {}, note_ec);
    }
    return name;
}

void Store::wake_polls(std::string_view id) const {
    fs::path dir = perch_dir(id) / "wake";
    for (const std::string& entry : visible_names(dir)) {
        auto numbers = two_numbers(entry, '-');
        if (!numbers || numbers->first == 0 || numbers->first > 65535) continue;
        auto pid = static_cast<os::Pid>(numbers->second);
        if (os::process_liveness(pid) == os::Liveness::gone) {
            std::error_code ignored;
            fs::remove(dir / entry, ignored);  // a killed poll's leftover: nobody listens there
            continue;
        }
        wake::knock(static_cast<std::uint16_t>(numbers->first), std::chrono::milliseconds(150));
    }
}

bool Store::has_sender(std::string_view id, std::string_view sender) const {
    std::error_code ec;
    return fs::exists(perch_dir(id) / "senders" / os::path_from_utf8(sender), ec);
}

std::vector<std::string> Store::queued(std::string_view id) const { return visible_names(perch_dir(id) / "inbox"); }

bool Store::is_deferred(std::string_view name) { return name.ends_with(".dfr"); }

std::size_t Store::count_pending(std::string_view id) const {
    return queued(id).size() + visible_names(perch_dir(id) / "claimed").size();
}

std::optional<fs::path> Store::claim(std::string_view id, const std::string& name, std::error_code& ec) const {
    fs::path dir = perch_dir(id);
    fs::path claimed = dir / "claimed" / os::path_from_utf8(name + "~" + std::to_string(os::current_pid()));
    os::rename_replace(dir / "inbox" / os::path_from_utf8(name), claimed, ec);
    if (ec && os::is_not_found(ec)) {
        // Either another poll renamed it first, or the claimed directory is missing.
        std::error_code dir_ec;
        if (!fs::is_directory(dir / "claimed", dir_ec)) {
            fs::create_directories(dir / "claimed", dir_ec);
            os::rename_replace(dir / "inbox" / os::path_from_utf8(name), claimed, ec);
        }
        if (ec && os::is_not_found(ec)) {
            ec.clear();
            return std::nullopt;
        }
    }
    if (ec) return std::nullopt;
    return claimed;
}

void Store::unclaim(std::string_view id, const fs::path& claimed) const {
    std::string name = os::path_to_utf8(claimed.filename());
    name = name.substr(0, name.rfind('~'));
    std::error_code ignored;
    os::rename_replace(claimed, perch_dir(id) / "inbox" / os::path_from_utf8(name), ignored);
}

void Store::recover_claims(std::string_view id) const {
    fs::path dir = perch_dir(id) / "claimed";
    for (const std::string& entry : visible_names(dir)) {
        auto tilde = entry.rfind('~');
        if (tilde == std::string::npos) continue;
        std::uint64_t pid = 0;
        bool digits = tilde + 1 < entry.size();
        for (char c : std::string_view(entry).substr(tilde + 1)) {
            if (c < '0' || c > '9' || pid > 1'000'000'000'000ULL) digits = false;
            else pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (!digits || os::process_liveness(static_cast<os::Pid>(pid)) != os::Liveness::gone) continue;
        unclaim(id, dir / os::path_from_utf8(entry));
    }
}

fs::path Store::register_wake(std::string_view id, std::uint16_t port, std::error_code& ec) const {
    fs::path dir = perch_dir(id) / "wake";
    fs::create_directories(dir, ec);
    if (ec) return {};
    fs::path entry = dir / os::path_from_utf8(std::to_string(port) + "-" + std::to_string(os::current_pid()));
    // The name is the whole content, so creating the empty file publishes it atomically.
    os::write_new_file(entry, {}, ec);
    if (ec == std::errc::file_exists) ec.clear();
    return entry;
}

bool Store::has_live_wake(std::string_view id) const {
    for (const std::string& entry : visible_names(perch_dir(id) / "wake")) {
        auto numbers = two_numbers(entry, '-');
        if (numbers && os::process_liveness(static_cast<os::Pid>(numbers->second)) != os::Liveness::gone)
            return true;
    }
    return false;
}

std::string Store::append_commune(std::string_view sender, std::string_view body, std::error_code& ec) {
    fs::create_directories(commune_dir(), ec);
    if (ec) return {};
    std::string name = new_name(false);
    std::string stored;
    stored.append(sender).append("\n").append(body);
    publish(commune_dir(), commune_dir(), name, stored, ec);
    return ec ? std::string() : name;
}

std::vector<std::string> Store::commune_entries() const { return visible_names(commune_dir()); }

}  // namespace mivo
