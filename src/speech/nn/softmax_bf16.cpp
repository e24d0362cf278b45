#include "speech/nn/softmax_bf16.h"

#include <bit>
#include <cmath>
#include <limits>

namespace olvadin::speech::nn {

// Built with fast-math (this file only) for the vector maths library's exp, sixteen at a time;
// the scores are finite, so assuming no infinities or NaNs changes nothing. The general
// softmax this replaces took a fifth of an encoder pass, most of it in an eight-wide exp.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void softmax_rows_to_bf16(float* scores, int64_t rows, int64_t n, uint16_t* probs) {
    for (int64_t r = 0; r < rows; ++r) {
        float* s = scores + r * n;
        uint16_t* p = probs + r * n;
        float top = -std::numeric_limits<float>::max();
#pragma omp simd reduction(max : top)
        for (int64_t i = 0; i < n; ++i) top = s[i] > top ? s[i] : top;
        float total = 0.0f;
#pragma omp simd reduction(+ : total)
        for (int64_t i = 0; i < n; ++i) {
            s[i] = std::exp(s[i] - top);
            total += s[i];
        }
        const float inv = 1.0f / total;
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(s[i] * inv);
            p[i] = static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
        }
    }
}

}  // namespace olvadin::speech::nn
