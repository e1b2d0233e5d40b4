#include "suite/harness/shuffle.h"

#include <utility>

namespace suite {

std::uint64_t ShuffleRng::next() noexcept {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::uint64_t ShuffleRng::below(std::uint64_t bound) noexcept {
    // Values under 2^64 mod bound would favour the low results; drawing again past them keeps it uniform.
    const std::uint64_t threshold = (0 - bound) % bound;
    for (;;) {
        std::uint64_t x = next();
        if (x >= threshold) return x % bound;
    }
}

void shuffle_checks(std::vector<const Check*>& checks, std::uint64_t seed) {
    ShuffleRng rng(seed);
    for (std::size_t i = checks.size(); i > 1; --i) {
        std::size_t j = static_cast<std::size_t>(rng.below(i));
        std::swap(checks[i - 1], checks[j]);
    }
}

}  // namespace suite
