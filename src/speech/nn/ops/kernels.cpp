#include "speech/nn/ops/kernels.h"
#include "speech/nn/ops/exp_nonpositive.h"
#include "speech/nn/ops/softmax_bf16.h"

#include "speech/isa.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace olvadin::speech::nn {

// Built with fast-math (this file only), so that the loops vectorise; exp and erf are our own
// inline code (exp_nonpositive.h, gelu_one below), which vectorises with them on every target.
// Every input here is finite: masked positions are skipped, never set to -infinity.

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

// erfc(a / sqrt 2) for a >= 0 as exp(-t^2) s g(s), t = a / sqrt 2, s = 1 / (1 + 0.4 t), g the
// Chebyshev interpolant of degree 10 on t in [0, 9.2] (relative error 3e-9), in powers of
// s - 0.6068 to keep the float sums small. The exponent t^2 = a^2 / 2 is formed from a in two
// parts (ah has 12 bits, so ah^2 is exact): t rounded to a float, or t^2 to one float, would be
// off by up to t^2 2^-23 and the exponential by as much, 150 ulp at t = 8.75.
[[gnu::always_inline]] inline float erfc_of_scaled(float a) {
    a = a < 13.0f ? a : 13.0f;  // erfc(13 / sqrt 2) < 2e-38
    const float ah = std::bit_cast<float>(std::bit_cast<uint32_t>(a) & 0xFFFFF000u);
    const float al = a - ah;
    const float e = exp_detail::exp_split(-0.5f * (ah * ah), -0.5f * (al * (a + ah)));
    const float t = a * 0.70710678118654752f;
    const float s = 1.0f / (1.0f + 0.4f * t);
    const float y = s - 0.606837607f;
    float g = -1.401570820e-02f;
    g = g * y - 3.390253902e-02f;
    g = g * y + 4.151796287e-02f;
    g = g * y + 7.159943558e-02f;
    g = g * y - 8.589436374e-02f;
    g = g * y - 1.764367717e-01f;
    g = g * y + 1.045861922e-01f;
    g = g * y + 6.104558318e-01f;
    g = g * y + 9.127941781e-01f;
    g = g * y + 8.184764511e-01f;
    g = g * y + 4.993664015e-01f;
    return e * (s * g);
}

// x (1 + erf(x / sqrt 2)) / 2, the exact GELU, as x - h for x >= 0 and h for x < 0, where
// h = x erfc(|x| / sqrt 2) / 2: no 1 + erf cancels on the negative side, so the result keeps
// float's relative precision there too. Branch-free, inline: no vector maths library needed.
[[gnu::always_inline]] inline float gelu_one(float v) {
    const float h = 0.5f * v * erfc_of_scaled(std::fabs(v));
    return v >= 0.0f ? v - h : h;
}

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
        s[i] = exp_nonpositive(s[i] - top);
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
