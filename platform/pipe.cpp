#include "platform/pipe.h"

#include <algorithm>

// The parts of a pipe end that do not depend on the OS; closing and I/O live in pipe_<platform>.cpp.
namespace platform {

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

NativeHandle PipeEnd::release() noexcept {
    NativeHandle h = handle_;
    handle_ = invalid_handle;
    return h;
}

namespace {
// Small streams (most runs print a line or two) stay small; long ones grow in chunks up to this size.
constexpr std::size_t first_chunk = 4096;
constexpr std::size_t largest_chunk = std::size_t{1} << 20;
}  // namespace

void ChunkedBytes::append(const char* data, std::size_t size) {
    size_ += size;
    while (size > 0) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
            std::size_t next = chunks_.empty() ? first_chunk : std::min(chunks_.back().capacity() * 2, largest_chunk);
            chunks_.emplace_back().reserve(next);
        }
        std::string& chunk = chunks_.back();
        std::size_t take = std::min(size, chunk.capacity() - chunk.size());
        chunk.append(data, take);
        data += take;
        size -= take;
    }
}

std::string ChunkedBytes::take() {
    if (chunks_.size() == 1) {
        std::string only = std::move(chunks_.front());
        chunks_.clear();
        size_ = 0;
        return only;
    }
    std::string whole;
    whole.reserve(size_);
    for (std::string& chunk : chunks_) {
        whole.append(chunk);
        std::string().swap(chunk);
    }
    chunks_.clear();
    size_ = 0;
    return whole;
}

bool DrainSinks::accept(int stream, const char* data, std::size_t size) {
    ChunkedBytes& sink = bytes_[stream];
    if (size > limit_ - sink.size()) {
        sink.append(data, limit_ - sink.size());
        over_[stream] = true;
        return false;
    }
    sink.append(data, size);
    return true;
}

Drained DrainSinks::finish(bool timed_out) {
    Drained drained;
    drained.out = bytes_[0].take();
    drained.err = bytes_[1].take();
    drained.timed_out = timed_out;
    drained.out_over_limit = over_[0];
    drained.err_over_limit = over_[1];
    return drained;
}

}  // namespace platform
