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

void HeadTailBytes::append(const char* data, std::size_t size) {
    std::size_t to_head = std::min(size, head_limit_ - head_.size());
    head_.append(data, to_head);
    data += to_head;
    size -= to_head;
    if (size == 0) return;
    tail_.append(data, size);
    // Whole chunks that lie before the last tail_limit_ bytes are freed at once; the rest of the excess is
    // skipped when the bytes are taken.
    std::size_t kept = tail_.size() - skip_;
    for (;;) {
        std::size_t first_rest = tail_.chunks_[first_].size() - skip_;
        if (kept - first_rest < tail_limit_) break;
        kept -= first_rest;
        left_out_ += first_rest;
        std::string().swap(tail_.chunks_[first_]);
        ++first_;
        skip_ = 0;
    }
    tail_.size_ = kept + skip_;
    if (first_ > 64 && first_ * 2 > tail_.chunks_.size()) {
        tail_.chunks_.erase(tail_.chunks_.begin(), tail_.chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
    }
}

std::string HeadTailBytes::take(std::optional<StreamCut>& cut) {
    cut.reset();
    std::size_t kept_tail = tail_.size() - skip_;
    std::size_t excess = kept_tail > tail_limit_ ? kept_tail - tail_limit_ : 0;
    if (left_out_ + excess > 0) cut = StreamCut{head_.size(), left_out_ + excess};
    if (kept_tail == 0) return head_.take();
    // One string of the final size, filled chunk by chunk while each chunk is freed: its untouched pages cost
    // nothing yet, so the whole never costs more than one chunk beyond the bytes kept.
    std::string whole;
    whole.reserve(head_.size() + kept_tail - excess);
    for (std::string& chunk : head_.chunks_) {
        whole.append(chunk);
        std::string().swap(chunk);
    }
    std::size_t skip = skip_ + excess;
    for (std::size_t i = first_; i < tail_.chunks_.size(); ++i) {
        std::string& chunk = tail_.chunks_[i];
        std::size_t from = std::min(skip, chunk.size());
        skip -= from;
        whole.append(chunk, from);
        std::string().swap(chunk);
    }
    head_ = ChunkedBytes{};
    tail_ = ChunkedBytes{};
    skip_ = first_ = 0;
    left_out_ = 0;
    return whole;
}

Drained DrainSinks::finish(bool timed_out) {
    Drained drained;
    drained.out = bytes_[0].take(drained.out_cut);
    drained.err = bytes_[1].take(drained.err_cut);
    drained.timed_out = timed_out;
    return drained;
}

}  // namespace platform
