// The parts of the OS layer that are built from its other calls, the same on every platform.
#include "os.h"

#include <cstdio>

namespace mivo::os {

namespace {

class NotRegularCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "mivo.store"; }
    std::string message(int) const override { return "not a regular file (a link, FIFO, directory or device)"; }
};

const NotRegularCategory& not_regular_category() {
    static const NotRegularCategory category;
    return category;
}

}  // namespace

std::error_code not_a_regular_file() { return {1, not_regular_category()}; }

bool is_not_regular(const std::error_code& ec) { return ec.category() == not_regular_category(); }

bool fails_for_test(std::string_view point) {
    static const std::string failing = "," + get_env("NATIVE_MIVO_FAIL_AT").value_or("") + ",";
    return failing.size() > 2 && failing.find("," + std::string(point) + ",") != std::string::npos;
}

std::string random_token(std::error_code& ec) {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes, ec);
    if (ec) return {};
    std::string token;
    for (unsigned char byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        token += digits;
    }
    return token;
}

// A File owns its descriptor or handle: moving hands it over, and the last owner closes it.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        std::error_code ignored;
        close(ignored);
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

File::~File() {
    std::error_code ignored;
    close(ignored);
}

bool File::try_lock(bool exclusive, std::error_code& ec) {
    // A file system without locks leaves nothing to take turns on: the store stays usable there, without the
    // guard, rather than refusing every message.
    return try_lock_for_liveness(exclusive, ec) != Lock::busy && !ec;
}

void remove_tree(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    if (kind_of(path) != Kind::directory) {
        remove_file(path, ec);
        if (ec && is_not_found(ec)) ec.clear();
        return;
    }
    // Depth first with an explicit stack: a directory is removed once everything below it has been tried.
    struct Pending {
        std::filesystem::path dir;
        bool expanded;
    };
    std::vector<Pending> stack{{path, false}};
    while (!stack.empty()) {
        if (stack.back().expanded) {
            std::error_code step;
            remove_file(stack.back().dir, step);
            if (step && !is_not_found(step) && !ec) ec = step;
            stack.pop_back();
            continue;
        }
        stack.back().expanded = true;
        std::filesystem::path dir = stack.back().dir;
        std::error_code step;
        for (const Entry& entry : list_directory(dir, step)) {
            std::filesystem::path child = dir / path_from_utf8(entry.name);
            if (entry.kind == Kind::directory) {
                stack.push_back({child, false});
                continue;
            }
            std::error_code removal;
            remove_file(child, removal);
            if (removal && !is_not_found(removal) && !ec) ec = removal;
        }
        if (step && !is_not_found(step) && !ec) ec = step;
    }
}

// The ways of opening a file, each one kind of the platform's open_checked.
File File::open_regular(const std::filesystem::path& path, std::error_code& ec) {
    return open_checked(path, Open::read, ec);
}

File File::open_lock(const std::filesystem::path& path, std::error_code& ec) {
    return open_checked(path, Open::lock, ec);
}

File File::open_existing_lock(const std::filesystem::path& path, std::error_code& ec) {
    return open_checked(path, Open::existing_lock, ec);
}

}  // namespace mivo::os
