// Reproducible pseudo-random floats for the feature tests: the same values from every compiler
// and standard library (std::uniform_real_distribution's are not).
#pragma once

#include <cstdint>
#include <vector>

namespace olvadin::speech {

// n values uniform in [low, high), from a 64-bit mixing generator seeded with `seed`.
inline std::vector<float> uniform_values(size_t n, uint64_t seed, float low = 0.0f, float high = 1.0f) {
    std::vector<float> values(n);
    uint64_t state = seed;
    for (float& v : values) {
        state += 0x9e3779b97f4a7c15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        const float unit = static_cast<float>(z >> 40) * 0x1.0p-24f;  // 24 bits: exact in float
        v = low + (high - low) * unit;
    }
    return values;
}

}  // namespace olvadin::speech
