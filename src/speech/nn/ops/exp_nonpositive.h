// exp(x) for the x <= 0 of a softmax (score minus the row's largest) and of the error function's
// tail, written so that a loop over it vectorizes inline in whatever instruction set its caller
// is built for. The library's vector exp is a call per register (and exists on glibc only); the
// call cost a third of the step's cross-attention.
//
// These are meant for files built with fast-math, whose reassociation would fold the two parts
// of ln 2 back into one product that is no longer exact (an error of 2e-6 near x = -87). So only
// the exact high part is subtracted from x, and the low part's share, exp(-k ln2_lo), is applied
// as a factor afterwards, where no sum can absorb it.
#pragma once

#include <bit>
#include <cstdint>

namespace olvadin::speech::nn {

namespace exp_detail {

// ln 2 = kLn2Hi + kLn2Lo, the high part with few enough bits that k * kLn2Hi is exact in float
// for |k| < 2^8.
inline constexpr float kLn2Hi = 0.693145751953125f;
inline constexpr float kLn2Lo = 1.428606765330187e-06f;

// e^(hi + c) = 2^k e^(u + c) for -85 <= hi <= 0 and |c| <= 1/16 (unchecked): k = round(hi / ln 2),
// u = hi - k ln2_hi exactly, and e^(c - k ln2_lo) by its series to the fourth power.
[[gnu::always_inline]] inline float exp_split(float hi, float c) {
    // Truncating t - 1/2 rounds t <= 0 to a nearest integer (conversion, not a rounding
    // instruction, which the oldest builds lack).
    const auto k = static_cast<int32_t>(hi * 1.44269504f - 0.5f);
    const float kf = static_cast<float>(k);
    const float u = hi - kf * kLn2Hi;
    // e^u on |u| <= 0.35: the Chebyshev interpolant of degree 6 (relative error 2e-9).
    float p = 1.394214784e-03f;
    p = p * u + 8.375958627e-03f;
    p = p * u + 4.166634029e-02f;
    p = p * u + 1.666640542e-01f;
    p = p * u + 5.000000050e-01f;
    p = p * u + 1.000000040e+00f;
    p = p * u + 1.0f;
    const float d = c - kf * kLn2Lo;
    const float q = (((d * (1.0f / 24) + 1.0f / 6) * d + 0.5f) * d + 1.0f) * d;
    p = p + p * q;
    // 2^k into the exponent field, which the range of hi keeps from wrapping.
    return std::bit_cast<float>(std::bit_cast<int32_t>(p) + static_cast<int32_t>(static_cast<uint32_t>(k) << 23));
}

}  // namespace exp_detail

// Within 2 ulp of exp(x) for -87 <= x <= 0 (and for small positive x from rounding). Below -87
// the result is exp(-87), which no weight of a softmax can tell from zero next to the largest,
// exp(0) = 1. Finite x only: the files that use it are built with fast-math.
[[gnu::always_inline]] inline float exp_nonpositive(float x) {
    // At -87, k = -126 with u > 0: the exponent field still does not wrap.
    x = x < -87.0f ? -87.0f : x;
    return exp_detail::exp_split(x, 0.0f);
}

// exp(x) in double for x <= 0, within 2 ulp; exactly 0 below -708 (where the result would be
// subnormal) and for -infinity, NaN for NaN. Positive x are not supported: the callers subtract
// the largest value first.
[[gnu::always_inline]] inline double exp_nonpositive(double x) {
    constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 32 bits: k * kLn2Hi is exact
    constexpr double kLn2Lo = 1.90821492927058770002e-10;
    // The reduction runs on a clamped copy so that the integer conversion is always defined;
    // the original decides what is returned. Selected by masks rather than by conditions, which
    // the compiler would turn into branches (one path per case) that no longer vectorize.
    const int64_t normal = -static_cast<int64_t>(x >= -708.0);  // all ones, or 0 below or for NaN
    const int64_t nan = -static_cast<int64_t>(x != x);
    const int64_t bits = std::bit_cast<int64_t>(x);
    const double xc = std::bit_cast<double>((bits & normal) | (std::bit_cast<int64_t>(-708.0) & ~normal));
    const auto k = static_cast<int32_t>(xc * 1.4426950408889634 - 0.5);
    const double kd = static_cast<double>(k);
    const double u = xc - kd * kLn2Hi;
    // e^u on |u| <= 0.35: the Chebyshev interpolant of degree 11 (relative error 3e-18).
    double p = 2.51018145013601438e-08;
    p = p * u + 2.76340992704500592e-07;
    p = p * u + 2.75572870471485947e-06;
    p = p * u + 2.48014815209505594e-05;
    p = p * u + 1.98412698026199691e-04;
    p = p * u + 1.38888889560409546e-03;
    p = p * u + 8.33333333338946540e-03;
    p = p * u + 4.16666666664739088e-02;
    p = p * u + 1.66666666666664576e-01;
    p = p * u + 5.00000000000001998e-01;
    p = p * u + 1.0;
    p = p * u + 1.0;
    // e^(-k ln2_lo) as a factor (see the top of this file), to second order: |k ln2_lo| < 2e-7.
    const double d = -kd * kLn2Lo;
    p = p + p * ((d * 0.5 + 1.0) * d);
    const double r =
        std::bit_cast<double>(std::bit_cast<int64_t>(p) + static_cast<int64_t>(static_cast<uint64_t>(int64_t{k}) << 52));
    return std::bit_cast<double>((std::bit_cast<int64_t>(r) & normal) | (bits & nan));
}

}  // namespace olvadin::speech::nn
