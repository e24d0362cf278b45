// exp(x) for the x <= 0 of a softmax (score minus the row's largest), written so that a loop
// over it vectorizes inline in whatever instruction set its caller is built for. The library's
// vector exp is a call per register, which cost a third of the step's cross-attention.
#pragma once

#include <bit>
#include <cstdint>

namespace olvadin::speech::nn {

// 2^k times e^u with k = round(x / ln 2) and |u| <= ln 2 / 2, e^u by its series to the sixth
// power: within 1e-6 of exp(x), relative (4e-6 should a compiler fold ln 2's two parts back
// into one). Below -87 the result is exp(-87), which no weight of a softmax can tell from zero
// next to the largest, exp(0) = 1. A NaN stays NaN.
[[gnu::always_inline]] inline float exp_nonpositive(float x) {
    x = x < -87.0f ? -87.0f : x;
    // Truncating t - 1/2 rounds t <= 0 to a nearest integer (conversion, not a rounding
    // instruction, which the oldest builds lack).
    const auto k = static_cast<int32_t>(x * 1.44269504f - 0.5f);
    // ln 2 in two parts, the first exact in float with k's bits to spare.
    const float kf = static_cast<float>(k);
    const float u = (x - kf * 0.693145751953125f) - kf * 1.428606765330187e-06f;
    float p = 1.0f / 720;
    p = p * u + 1.0f / 120;
    p = p * u + 1.0f / 24;
    p = p * u + 1.0f / 6;
    p = p * u + 0.5f;
    p = p * u + 1.0f;
    p = p * u + 1.0f;
    // 2^k into the exponent field, which k >= -126 keeps from wrapping.
    return std::bit_cast<float>(std::bit_cast<int32_t>(p) + static_cast<int32_t>(static_cast<uint32_t>(k) << 23));
}

}  // namespace olvadin::speech::nn
