#include "speech/decode/sum_exp.h"

#include "speech/isa.h"
#include "speech/nn/ops/exp_nonpositive.h"

namespace olvadin::speech {

// Vectorised with our own inline exponential, four or eight doubles per register on AVX2 and
// AVX-512 (GCC 12 leaves the SSE2 build scalar: 5 times slower than before there). Built with
// fast-math but not its finite-only part: -infinity (masked logits) must give exactly 0 and a
// NaN must stay NaN.
[[gnu::always_inline]] static inline double sum_exp_body(const float* values, std::size_t n, double shift) {
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i) sum += nn::exp_nonpositive(double(values[i]) - shift);
    return sum;
}
OLVADIN_ISA_KERNEL(double, sum_exp, (const float* values, std::size_t n, double shift), (values, n, shift))

[[gnu::always_inline]] static inline void exp_scaled_body(const float* values, std::size_t n, double shift,
                                                          double scale, double* out) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) out[i] = nn::exp_nonpositive((double(values[i]) - shift) * scale);
}
OLVADIN_ISA_KERNEL(void, exp_scaled, (const float* values, std::size_t n, double shift, double scale, double* out),
                   (values, n, shift, scale, out))

}  // namespace olvadin::speech
