#include "speech/decode/sum_exp.h"

#include "speech/isa.h"

#include <cmath>

namespace olvadin::speech {

// Built with the vector maths library's exp (fast-math in this file only): eight or sixteen
// exponentials per instruction instead of one. Nothing here tests for infinities or NaNs, so
// the compiler's assumption that there are none changes no result.
[[gnu::always_inline]] static inline double sum_exp_body(const float* values, std::size_t n, double shift) {
    double sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(double(values[i]) - shift);
    return sum;
}
OLVADIN_ISA_KERNEL(double, sum_exp, (const float* values, std::size_t n, double shift), (values, n, shift))

[[gnu::always_inline]] static inline void exp_scaled_body(const float* values, std::size_t n, double shift,
                                                          double scale, double* out) {
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) out[i] = std::exp((double(values[i]) - shift) * scale);
}
OLVADIN_ISA_KERNEL(void, exp_scaled, (const float* values, std::size_t n, double shift, double scale, double* out),
                   (values, n, shift, scale, out))

}  // namespace olvadin::speech
