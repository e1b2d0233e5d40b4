// The shuffled order of a run: the same seed gives the same order on every platform and every build, so a
// failure seen in a shuffled run can be replayed with --shuffle-seed.
#pragma once

#include "suite/check.h"

#include <cstdint>
#include <vector>

namespace suite {

// SplitMix64: tiny, fully specified, and good enough to permute a few dozen checks.
class ShuffleRng {
public:
    explicit ShuffleRng(std::uint64_t seed) noexcept : state_(seed) {}
    std::uint64_t next() noexcept;
    // Uniform in [0, bound), bound > 0, without modulo bias.
    std::uint64_t below(std::uint64_t bound) noexcept;

private:
    std::uint64_t state_;
};

// Permutes `checks` (Fisher-Yates) with the generator seeded by `seed`.
void shuffle_checks(std::vector<const Check*>& checks, std::uint64_t seed);

}  // namespace suite
