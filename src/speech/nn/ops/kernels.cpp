#include "speech/nn/ops/kernels.h"
#include "speech/nn/ops/softmax_bf16.h"

#include "speech/isa.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace olvadin::speech::nn {

// Built with fast-math (this file only), so that the loops vectorise and exp and erf come from
// the vector maths library, sixteen at a time. Every input here is finite: masked positions are
// skipped, never set to -infinity.

[[gnu::always_inline]] static inline void layer_norm_rows_body(const float* x, int64_t rows, int64_t d, const float* w,
                                                               const float* b, float* out) {
    const float inv_d = 1.0f / static_cast<float>(d);
    for (int64_t r = 0; r < rows; ++r) {
        const float* xr = x + r * d;
        float* o = out + r * d;
        float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
        for (int64_t i = 0; i < d; ++i) sum += xr[i];
        const float mean = sum * inv_d;
        float squares = 0.0f;
#pragma omp simd reduction(+ : squares)
        for (int64_t i = 0; i < d; ++i) squares += (xr[i] - mean) * (xr[i] - mean);
        const float scale = 1.0f / std::sqrt(squares * inv_d + 1e-5f);
#pragma omp simd
        for (int64_t i = 0; i < d; ++i) o[i] = (xr[i] - mean) * scale * w[i] + b[i];
    }
}
OLVADIN_ISA_KERNEL(void, layer_norm_rows,
                   (const float* x, int64_t rows, int64_t d, const float* w, const float* b, float* out),
                   (x, rows, d, w, b, out))

namespace {

inline float gelu_one(float v) { return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f)); }

}  // namespace

[[gnu::always_inline]] static inline void gelu_body(float* x, int64_t n) {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) x[i] = gelu_one(x[i]);
}
OLVADIN_ISA_KERNEL(void, gelu, (float* x, int64_t n), (x, n))

[[gnu::always_inline]] static inline void bias_gelu_body(float* x, int64_t n, const float* bias, int64_t width) {
    for (int64_t r = 0; r < n; r += width) {
        float* row = x + r;
#pragma omp simd
        for (int64_t i = 0; i < width; ++i) row[i] = gelu_one(row[i] + bias[i]);
    }
}
OLVADIN_ISA_KERNEL(void, bias_gelu, (float* x, int64_t n, const float* bias, int64_t width), (x, n, bias, width))

[[gnu::always_inline]] static inline void add_body(float* x, const float* y, int64_t n) {
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) x[i] += y[i];
}
OLVADIN_ISA_KERNEL(void, add, (float* x, const float* y, int64_t n), (x, y, n))

[[gnu::always_inline]] static inline void add_bias_body(float* x, int64_t n, const float* bias, int64_t width) {
    for (int64_t r = 0; r < n; r += width) {
        float* row = x + r;
#pragma omp simd
        for (int64_t i = 0; i < width; ++i) row[i] += bias[i];
    }
}
OLVADIN_ISA_KERNEL(void, add_bias, (float* x, int64_t n, const float* bias, int64_t width), (x, n, bias, width))

namespace {

// Replaces s[0..n) by exp(s[i] - max) and returns 1 / their sum. Inlined into each target's
// copy of its callers.
[[gnu::always_inline]] inline float exponentiate(float* s, int64_t n) {
    float top = -std::numeric_limits<float>::max();
#pragma omp simd reduction(max : top)
    for (int64_t i = 0; i < n; ++i) top = s[i] > top ? s[i] : top;
    float total = 0.0f;
#pragma omp simd reduction(+ : total)
    for (int64_t i = 0; i < n; ++i) {
        s[i] = std::exp(s[i] - top);
        total += s[i];
    }
    return 1.0f / total;
}

}  // namespace

[[gnu::always_inline]] static inline void softmax_rows_body(float* x, int64_t rows, int64_t n, int64_t first_valid) {
    for (int64_t r = 0; r < rows; ++r) {
        float* s = x + r * n;
        const int64_t valid = first_valid > 0 ? std::min(n, first_valid + r) : n;
        const float inv = exponentiate(s, valid);
#pragma omp simd
        for (int64_t i = 0; i < valid; ++i) s[i] *= inv;
        for (int64_t i = valid; i < n; ++i) s[i] = 0.0f;
    }
}
OLVADIN_ISA_KERNEL(void, softmax_rows, (float* x, int64_t rows, int64_t n, int64_t first_valid),
                   (x, rows, n, first_valid))

// The encoder's attention probabilities for the bf16 products: the general softmax followed by
// a separate conversion to bf16 was a fifth of an encoder pass.
[[gnu::always_inline]] static inline void softmax_rows_to_bf16_body(float* scores, int64_t rows, int64_t n,
                                                                    uint16_t* probs) {
    for (int64_t r = 0; r < rows; ++r) {
        float* s = scores + r * n;
        uint16_t* p = probs + r * n;
        const float inv = exponentiate(s, n);
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(s[i] * inv);
            p[i] = static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
        }
    }
}
OLVADIN_ISA_KERNEL(void, softmax_rows_to_bf16, (float* scores, int64_t rows, int64_t n, uint16_t* probs),
                   (scores, rows, n, probs))

}  // namespace olvadin::speech::nn
