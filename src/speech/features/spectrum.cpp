#include "speech/features/spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "speech/isa.h"
#include "speech/tensor/tensor.h"

namespace olvadin::speech::features {
namespace {

constexpr int kL = kSpectrumLanes;
// The 400 real samples travel as 200 complex ones (even sample + i * odd sample); one complex
// FFT of 200 = 5 * 5 * 4 * 2 points and a final untangling step give the 201 bins.
constexpr int kPoints = 200;
constexpr int kPlane = kPoints * kL;  // floats in one real or imaginary plane of the scratch

struct Plan {
    float window[kFrameSamples];
    // Twiddles W_n^(p k) of each Stockham stage (n = the stage's length), p-major, k = 1..R-1.
    float twiddle_re[kPoints];
    float twiddle_im[kPoints];
    // -i W_400^k, which turns the FFT of the interleaved pairs into bin k of the real FFT.
    float untangle_re[kSpectrumBins];
    float untangle_im[kSpectrumBins];
};

constexpr int kTwiddles5a = 0;                     // n 200: 40 values of p, 4 of k
constexpr int kTwiddles5b = kTwiddles5a + 40 * 4;  // n 40: 8 x 4
constexpr int kTwiddles4 = kTwiddles5b + 8 * 4;    // n 8: 2 x 3
constexpr int kTwiddles2 = kTwiddles4 + 2 * 3;     // n 2: 1 x 1
static_assert(kTwiddles2 + 1 <= kPoints);

void fill_twiddles(Plan& plan, int offset, int n, int radix) {
    for (int p = 0; p < n / radix; ++p)
        for (int k = 1; k < radix; ++k) {
            const double angle = -2.0 * std::numbers::pi * p * k / n;
            plan.twiddle_re[offset + p * (radix - 1) + k - 1] = static_cast<float>(std::cos(angle));
            plan.twiddle_im[offset + p * (radix - 1) + k - 1] = static_cast<float>(std::sin(angle));
        }
}

Plan make_plan() {
    Plan plan{};
    // Periodic Hann: the window of length 401 without its last point.
    for (int64_t n = 0; n < kFrameSamples; ++n)
        plan.window[n] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / kFrameSamples));
    fill_twiddles(plan, kTwiddles5a, 200, 5);
    fill_twiddles(plan, kTwiddles5b, 40, 5);
    fill_twiddles(plan, kTwiddles4, 8, 4);
    fill_twiddles(plan, kTwiddles2, 2, 2);
    for (int k = 0; k < kSpectrumBins; ++k) {
        const double angle = 2.0 * std::numbers::pi * k / kFrameSamples;
        plan.untangle_re[k] = static_cast<float>(-std::sin(angle));
        plan.untangle_im[k] = static_cast<float>(-std::cos(angle));
    }
    return plan;
}

const Plan& plan() {
    static const Plan instance = make_plan();
    return instance;
}

// W floats as one value (GCC and Clang vector extensions), with the integer and double vectors
// of as many lanes. The kernels below are written once for any W and instantiated with the
// width of each instruction set: a vector wider than the hardware's was lowered through the
// stack and ran ten times slower. Vectors move through references only, since a by-value
// vector argument has a different calling convention under each instruction set.
template <int W>
struct Vec {
    typedef float F __attribute__((vector_size(W * sizeof(float))));
    typedef uint32_t U __attribute__((vector_size(W * sizeof(float))));
    typedef int32_t I __attribute__((vector_size(W * sizeof(float))));
    typedef double D __attribute__((vector_size(W * sizeof(double))));
};

template <typename V>
[[gnu::always_inline]] inline void load(V& v, const float* p) {
    std::memcpy(&v, p, sizeof v);
}
template <typename V>
[[gnu::always_inline]] inline void store(float* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Small forward DFTs, in place: a[k] = sum_j a[j] W_R^(j k).
template <typename V>
[[gnu::always_inline]] inline void dft2(V* re, V* im) {
    const V r = re[0] - re[1], i = im[0] - im[1];
    re[0] += re[1];
    im[0] += im[1];
    re[1] = r;
    im[1] = i;
}

template <typename V>
[[gnu::always_inline]] inline void dft4(V* re, V* im) {
    const V s02r = re[0] + re[2], s02i = im[0] + im[2], d02r = re[0] - re[2], d02i = im[0] - im[2];
    const V s13r = re[1] + re[3], s13i = im[1] + im[3], d13r = re[1] - re[3], d13i = im[1] - im[3];
    re[0] = s02r + s13r;
    im[0] = s02i + s13i;
    re[2] = s02r - s13r;
    im[2] = s02i - s13i;
    // -i (a1 - a3) for bin 1, +i for bin 3.
    re[1] = d02r + d13i;
    im[1] = d02i - d13r;
    re[3] = d02r - d13i;
    im[3] = d02i + d13r;
}

template <typename V>
[[gnu::always_inline]] inline void dft5(V* re, V* im) {
    constexpr float c1 = 0.309016994374947424f;   // cos(2 pi / 5)
    constexpr float c2 = -0.809016994374947424f;  // cos(4 pi / 5)
    constexpr float s1 = 0.951056516295153572f;   // sin(2 pi / 5)
    constexpr float s2 = 0.587785252292473129f;   // sin(4 pi / 5)
    const V t1r = re[1] + re[4], t1i = im[1] + im[4], t3r = re[1] - re[4], t3i = im[1] - im[4];
    const V t2r = re[2] + re[3], t2i = im[2] + im[3], t4r = re[2] - re[3], t4i = im[2] - im[3];
    const V a0r = re[0], a0i = im[0];
    const V u1r = a0r + c1 * t1r + c2 * t2r, u1i = a0i + c1 * t1i + c2 * t2i;
    const V u2r = a0r + c2 * t1r + c1 * t2r, u2i = a0i + c2 * t1i + c1 * t2i;
    // v1 = s1 t3 + s2 t4 and v2 = s2 t3 - s1 t4 enter bins 1/4 and 2/3 as -i v and +i v.
    const V v1r = s1 * t3r + s2 * t4r, v1i = s1 * t3i + s2 * t4i;
    const V v2r = s2 * t3r - s1 * t4r, v2i = s2 * t3i - s1 * t4i;
    re[0] = a0r + t1r + t2r;
    im[0] = a0i + t1i + t2i;
    re[1] = u1r + v1i;
    im[1] = u1i - v1r;
    re[4] = u1r - v1i;
    im[4] = u1i + v1r;
    re[2] = u2r + v2i;
    im[2] = u2i - v2r;
    re[3] = u2r - v2i;
    im[3] = u2i + v2r;
}

// One Stockham decimation-in-frequency stage on sub-sequences of length N at stride S:
// y[q + S (R p + k)] = W_N^(p k) sum_j x[q + S (p + j N/R)] W_R^(j k), every element kL lanes.
template <int W, int R, int N, int S>
[[gnu::always_inline]] inline void stage(const float* tw_re, const float* tw_im, const float* xr,
                                         const float* xi, float* yr, float* yi) {
    using V = typename Vec<W>::F;
    constexpr int M = N / R;
    for (int p = 0; p < M; ++p) {
        float wr[R], wi[R];
        for (int k = 1; k < R; ++k) {
            wr[k] = tw_re[p * (R - 1) + k - 1];
            wi[k] = tw_im[p * (R - 1) + k - 1];
        }
        for (int q = 0; q < S; ++q) {
            for (int h = 0; h < kL; h += W) {
                V re[R], im[R];
                for (int j = 0; j < R; ++j) {
                    load(re[j], xr + (q + S * (p + j * M)) * kL + h);
                    load(im[j], xi + (q + S * (p + j * M)) * kL + h);
                }
                if constexpr (R == 2) dft2(re, im);
                else if constexpr (R == 4) dft4(re, im);
                else dft5(re, im);
                store(yr + (q + S * R * p) * kL + h, re[0]);
                store(yi + (q + S * R * p) * kL + h, im[0]);
                for (int k = 1; k < R; ++k) {
                    const V out_r = re[k] * wr[k] - im[k] * wi[k], out_i = re[k] * wi[k] + im[k] * wr[k];
                    store(yr + (q + S * (R * p + k)) * kL + h, out_r);
                    store(yi + (q + S * (R * p + k)) * kL + h, out_i);
                }
            }
        }
    }
}

template <int W>
[[gnu::always_inline]] inline void power_impl(const Plan& pl, const float* first, int64_t hop, int count,
                                              float* power, float* scratch) {
    using V = typename Vec<W>::F;
    float* xr = scratch;
    float* xi = scratch + kPlane;
    float* yr = scratch + 2 * kPlane;
    float* yi = scratch + 3 * kPlane;
    for (int l = 0; l < count; ++l) {
        const float* frame = first + l * hop;
        for (int j = 0; j < kPoints; ++j) {
            xr[j * kL + l] = frame[2 * j] * pl.window[2 * j];
            xi[j * kL + l] = frame[2 * j + 1] * pl.window[2 * j + 1];
        }
    }
    for (int l = count; l < kL; ++l)
        for (int j = 0; j < kPoints; ++j) xr[j * kL + l] = xi[j * kL + l] = 0.0f;

    stage<W, 5, 200, 1>(pl.twiddle_re + kTwiddles5a, pl.twiddle_im + kTwiddles5a, xr, xi, yr, yi);
    stage<W, 5, 40, 5>(pl.twiddle_re + kTwiddles5b, pl.twiddle_im + kTwiddles5b, yr, yi, xr, xi);
    stage<W, 4, 8, 25>(pl.twiddle_re + kTwiddles4, pl.twiddle_im + kTwiddles4, xr, xi, yr, yi);
    stage<W, 2, 2, 100>(pl.twiddle_re + kTwiddles2, pl.twiddle_im + kTwiddles2, yr, yi, xr, xi);

    // Z = FFT(even + i odd): E[k] = (Z[k] + conj Z[200-k]) / 2 and O[k] = (Z[k] - conj Z[200-k]) / 2i
    // are the spectra of the even and odd samples, and X[k] = E[k] + W_400^k O[k].
    for (int k = 0; k < kSpectrumBins; ++k) {
        const float ur = pl.untangle_re[k], ui = pl.untangle_im[k];
        for (int h = 0; h < kL; h += W) {
            V zr, zi, cr, ci;
            load(zr, xr + (k % kPoints) * kL + h);
            load(zi, xi + (k % kPoints) * kL + h);
            load(cr, xr + ((kPoints - k) % kPoints) * kL + h);
            load(ci, xi + ((kPoints - k) % kPoints) * kL + h);
            const V ar = zr + cr, ai = zi - ci;          // 2 E[k]
            const V br = zr - cr, bi = zi + ci;          // 2i O[k]
            const V x2r = ar + (ur * br - ui * bi);      // 2 X[k]
            const V x2i = ai + (ur * bi + ui * br);
            const V p = 0.25f * (x2r * x2r + x2i * x2i);
            store(power + k * kL + h, p);
        }
    }
}

// log10 of positive floats in place, evaluated in double so that each result is the float
// nearest the true value in all but rare ties (the C library's log10 is a scalar call and
// would be the largest cost of the spectrogram). +infinity and NaN are left as they are.
template <int W>
[[gnu::always_inline]] inline void log10_in_place(typename Vec<W>::F& x) {
    using F = typename Vec<W>::F;
    using U = typename Vec<W>::U;
    using I = typename Vec<W>::I;
    using D = typename Vec<W>::D;
    constexpr double kLog10Of2 = 0.301029995663981195;
    constexpr double kLog10OfE = 0.434294481903251828;
    const U bits = (U)x;  // vector casts reinterpret the bits
    // x = 2^e * m with m in [sqrt(1/2), sqrt(2)), so that log(m) is small.
    U mantissa = (bits & 0x007fffffu) | 0x3f800000u;
    I e = (I)(bits >> 23) - 127;
    const I above_sqrt2 = mantissa > 0x3fb504f3u;  // -1 where true
    mantissa -= (U)above_sqrt2 & 0x00800000u;
    e -= above_sqrt2;
    const D f = __builtin_convertvector((F)mantissa, D) - 1.0;
    // log(1 + f) = 2 atanh(s) with s = f / (2 + f), |s| < 0.172: the series to s^11 leaves an
    // error below 1e-10 relative.
    const D s = f / (2.0 + f);
    const D z = s * s;
    const D log_m = 2.0 * s * (1.0 + z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11))))));
    const D log10_x = __builtin_convertvector(e, D) * kLog10Of2 + log_m * kLog10OfE;
    const F result = __builtin_convertvector(log10_x, F);
    x = bits >= 0x7f800000u ? x : result;
}

template <int W>
[[gnu::always_inline]] inline float mel_log10_impl(const MelRows& mel, const float* power, int count, float* out,
                                                   int64_t row_stride) {
    using V = typename Vec<W>::F;
    constexpr int kParts = kL / W;
    const V tiny = V{} + 1e-10f;
    V top[kParts];
    for (V& t : top) t = V{} - std::numeric_limits<float>::infinity();
    for (int64_t m = 0; m < mel.n_mels; ++m) {
        const float* w = mel.weights + m * kSpectrumBins;
        float* dst = out + m * row_stride;
        for (int part = 0; part < kParts; ++part) {
            const int h = part * W;
            V acc = {};
            for (int32_t b = mel.first_bin[m]; b < mel.end_bin[m]; ++b) {
                V p;
                load(p, power + b * kL + h);
                acc += w[b] * p;
            }
            acc = acc < tiny ? tiny : acc;  // NaN compares false and passes
            log10_in_place<W>(acc);
            top[part] = acc > top[part] ? acc : top[part];
            if (h + W <= count)
                store(dst + h, acc);
            else if (h < count)
                std::memcpy(dst + h, &acc, sizeof(float) * static_cast<size_t>(count - h));
        }
    }
    float result = -std::numeric_limits<float>::infinity();
    for (int l = 0; l < count; ++l) result = std::max(result, top[l / W][l % W]);
    return result;
}

// One instance of both kernels per instruction set. FMA contraction only changes roundings.
struct Kernels {
    void (*power)(const Plan&, const float*, int64_t, int, float*, float*);
    float (*mel_log10)(const MelRows&, const float*, int, float*, int64_t);
};

[[gnu::target("avx512f")]] void power_avx512(const Plan& pl, const float* first, int64_t hop, int count,
                                             float* power, float* scratch) {
    power_impl<16>(pl, first, hop, count, power, scratch);
}
[[gnu::target("avx512f")]] float mel_log10_avx512(const MelRows& mel, const float* power, int count, float* out,
                                                  int64_t row_stride) {
    return mel_log10_impl<16>(mel, power, count, out, row_stride);
}
[[gnu::target("avx2,fma")]] void power_avx2(const Plan& pl, const float* first, int64_t hop, int count,
                                            float* power, float* scratch) {
    power_impl<8>(pl, first, hop, count, power, scratch);
}
[[gnu::target("avx2,fma")]] float mel_log10_avx2(const MelRows& mel, const float* power, int count, float* out,
                                                 int64_t row_stride) {
    return mel_log10_impl<8>(mel, power, count, out, row_stride);
}
void power_sse2(const Plan& pl, const float* first, int64_t hop, int count, float* power, float* scratch) {
    power_impl<4>(pl, first, hop, count, power, scratch);
}
float mel_log10_sse2(const MelRows& mel, const float* power, int count, float* out, int64_t row_stride) {
    return mel_log10_impl<4>(mel, power, count, out, row_stride);
}

Kernels pick_kernels() {
    if (cpu_isa() >= Isa::avx512) return {power_avx512, mel_log10_avx512};
    if (cpu_isa() >= Isa::avx2) return {power_avx2, mel_log10_avx2};
    return {power_sse2, mel_log10_sse2};
}

const Kernels& kernels() {
    static const Kernels chosen = pick_kernels();
    return chosen;
}

}  // namespace

void power_spectra_lanes(const float* first, int64_t hop_samples, int count, float* power,
                         float* scratch) {
    kernels().power(plan(), first, hop_samples, count, power, scratch);
}

float mel_log10_lanes(const MelRows& mel, const float* power, int count, float* out, int64_t row_stride) {
    return kernels().mel_log10(mel, power, count, out, row_stride);
}

void power_spectra(const float* signal, int64_t n_frames, int64_t hop_samples, float* power) {
    const nn::Tensor buffer = nn::Tensor::empty({kSpectrumScratchFloats + kSpectrumBins * kL});
    float* scratch = buffer.data<float>();
    float* lanes = scratch + kSpectrumScratchFloats;
    for (int64_t f0 = 0; f0 < n_frames; f0 += kL) {
        const int count = static_cast<int>(std::min<int64_t>(kL, n_frames - f0));
        power_spectra_lanes(signal + f0 * hop_samples, hop_samples, count, lanes, scratch);
        for (int l = 0; l < count; ++l)
            for (int64_t k = 0; k < kSpectrumBins; ++k)
                power[(f0 + l) * kSpectrumBins + k] = lanes[k * kL + l];
    }
}

}  // namespace olvadin::speech::features
