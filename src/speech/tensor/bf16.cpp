/*
 * Converts arrays by integer arithmetic on the float bits, each loop body being handed to
 * OLVADIN_ISA_KERNEL with its public signature.
 */
#include "speech/tensor/bf16.h"

#include <bit>

#include "speech/isa.h"

namespace olvadin::speech::nn {

[[gnu::always_inline]] static inline void to_bf16_body(const float* x, int64_t n, uint16_t* out) {
    // Nearest even; the values are finite (NaN would need its own case).
#pragma omp simd
    for (int64_t i = 0; i < n; ++i) {
        const uint32_t bits = std::bit_cast<uint32_t>(x[i]);
        // A tie goes to the even upper half: 0x3F808000 gives 0x3F80, 0x3F818000 gives 0x3F82. A
        // carry may reach the exponent, so FLT_MAX becomes infinity.
        out[i] = static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
    }
}
OLVADIN_ISA_KERNEL(void, to_bf16, (const float* x, int64_t n, uint16_t* out), (x, n, out))

[[gnu::always_inline]] static inline void from_bf16_body(const uint16_t* x, int64_t n, float* out) {
#pragma omp simd
    // Exact: the low 16 mantissa bits become zero.
    for (int64_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<uint32_t>(x[i]) << 16);
}
OLVADIN_ISA_KERNEL(void, from_bf16, (const uint16_t* x, int64_t n, float* out), (x, n, out))

}  // namespace olvadin::speech::nn
