#include "speech/decode/row_scan.h"

#include "speech/isa.h"

#include <algorithm>
#include <limits>

namespace olvadin::speech {

// Written as comparisons the compiler turns into vector max and compare instructions; as a
// plain loop of std::max each element waited for the one before.
[[gnu::always_inline]] static inline float max_value_body(const float* values, std::size_t n) {
    float top = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : top)
    for (std::size_t i = 0; i < n; ++i) top = values[i] > top ? values[i] : top;
    return top;
}
OLVADIN_ISA_KERNEL(float, max_value, (const float* values, std::size_t n), (values, n))

[[gnu::always_inline]] static inline std::size_t first_above_body(const float* values, std::size_t begin, std::size_t n,
                                                                  float threshold) {
    // Whole blocks are tested at once; only a block with a hit is searched element by element.
    constexpr std::size_t kBlock = 64;
    for (std::size_t b = begin; b < n; b += kBlock) {
        const std::size_t end = std::min(n, b + kBlock);
        int hits = 0;
#pragma omp simd reduction(+ : hits)
        for (std::size_t i = b; i < end; ++i) hits += values[i] > threshold;
        if (hits == 0) continue;
        for (std::size_t i = b; i < end; ++i)
            if (values[i] > threshold) return i;
    }
    return n;
}
OLVADIN_ISA_KERNEL(std::size_t, first_above, (const float* values, std::size_t begin, std::size_t n, float threshold),
                   (values, begin, n, threshold))

}  // namespace olvadin::speech
