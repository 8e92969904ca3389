#pragma once

// Reproducible noise for tests that need bytes that do not compress.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace tesk::test {

inline std::vector<uint8_t> randomBytes(size_t size, uint64_t seed = 1) {
    std::mt19937_64 engine(seed);
    std::vector<uint8_t> out(size);
    for (size_t i = 0; i < size; i += 8) {
        uint64_t v = engine();
        for (size_t j = 0; j < 8 && i + j < size; ++j) out[i + j] = uint8_t(v >> (8 * j));
    }
    return out;
}

}  // namespace tesk::test
