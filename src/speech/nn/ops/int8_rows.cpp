#include "speech/nn/ops/int8_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

namespace olvadin::speech::nn {
namespace {

// Six rows by two output columns keep 12 accumulators, two weight vectors and an input in
// AVX2's sixteen registers (and the ones that the 7-bit form's second product takes).
constexpr int kMaxRows = 6;
// The signed form keeps each weight vector's magnitudes too: five rows (a beam of five).
constexpr int kMaxSignedRows = 5;
// How far ahead the weights are fetched: a few column pairs. With the rows' arithmetic between
// two loads, the processor's own prefetcher falls behind (a third of the memory's rate).
constexpr int64_t kAhead = 8192;

// Rows [0, rows) in groups of at most Max, each group through the kernel built for its row
// count: kernel(std::integral_constant<int, count>, first row).
template <int Max, typename Kernel>
void by_row_groups(int64_t rows, Kernel&& kernel) {
    for (int64_t r0 = 0; r0 < rows; r0 += Max) {
        const int64_t count = std::min<int64_t>(Max, rows - r0);
        [&]<int... R>(std::integer_sequence<int, R...>) {
            (void)((count == R + 1 && (kernel(std::integral_constant<int, R + 1>{}, r0), true)) || ...);
        }(std::make_integer_sequence<int, Max>{});
    }
}

// How the products of one register of x and one of w are summed into 32-bit lanes.
enum class Sum {
    seven_bit,  // AVX2: pairs of u8 x s8 products in 16 bits, exact for x in 0..127
    signed_x,   // AVX2: x signed (-127..127) moved onto the weights' signs, |w| x +-x in 16 bits
    avx_vnni,   // AVX-VNNI: four u8 x s8 products into each 32-bit lane, exact
};

// The target each form's kernels are built for.
#define OLVADIN_ROWS_TARGET_seven_bit "avx2,fma"
#define OLVADIN_ROWS_TARGET_signed_x "avx2,fma"
#define OLVADIN_ROWS_TARGET_avx_vnni "avx2,fma,avxvnni"

// Rows [0, R) of x against weight rows w0 and w1 (the same row for a last odd column), the
// AVX2 forms. X: the codes' type (uint8_t, or int8_t for Sum::signed_x).
// Both columns' eight partial sums of one row, folded to one each, plus the products past the
// last whole 32; the second column's sum is not stored when it is the first one again.
template <typename X>
[[gnu::target("avx2"), gnu::always_inline]] inline void store_two_sums(__m256i acc0, __m256i acc1, const X* x,
                                                                        int64_t k, int64_t k32, const int8_t* w0,
                                                                        const int8_t* w1, int32_t* sums) {
    const __m256i h = _mm256_hadd_epi32(acc0, acc1);  // a01 a23 b01 b23 | a45 a67 b45 b67
    const __m128i q = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    const __m128i s = _mm_hadd_epi32(q, q);  // a b a b
    int32_t s0 = _mm_cvtsi128_si32(s), s1 = _mm_extract_epi32(s, 1);
    for (int64_t i = k32; i < k; ++i) {
        s0 += int32_t{x[i]} * w0[i];
        s1 += int32_t{x[i]} * w1[i];
    }
    sums[0] = s0;
    if (w1 != w0) sums[1] = s1;
}

template <Sum S, int R, typename X>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void two_columns(const X* x, int64_t k, int64_t k32,
                                                                         const int8_t* w0, const int8_t* w1,
                                                                         int32_t* sums, int64_t ldc) {
    __m256i acc0[R], acc1[R];
    const __m256i ones = _mm256_set1_epi16(1);
    for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    for (int64_t i = 0; i < k32; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + i));
        __m256i abs_a, abs_b;
        if constexpr (S == Sum::signed_x) {
            abs_a = _mm256_abs_epi8(a);
            abs_b = _mm256_abs_epi8(b);
        }
        for (int r = 0; r < R; ++r) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + r * k + i));
            if constexpr (S == Sum::signed_x) {
                // |w| (0..127) times x with w's sign: each pair at most 2 * 127 * 127 = 32258
                // in 16 bits (x is never -128, whose negation would wrap), then pairs in 32.
                acc0[r] = _mm256_add_epi32(
                    acc0[r], _mm256_madd_epi16(_mm256_maddubs_epi16(abs_a, _mm256_sign_epi8(v, a)), ones));
                acc1[r] = _mm256_add_epi32(
                    acc1[r], _mm256_madd_epi16(_mm256_maddubs_epi16(abs_b, _mm256_sign_epi8(v, b)), ones));
            } else {
                // Pairs of products in 16 bits (exact for 7-bit codes), then pairs of those in 32.
                acc0[r] = _mm256_add_epi32(acc0[r], _mm256_madd_epi16(_mm256_maddubs_epi16(v, a), ones));
                acc1[r] = _mm256_add_epi32(acc1[r], _mm256_madd_epi16(_mm256_maddubs_epi16(v, b), ones));
            }
        }
    }
    for (int r = 0; r < R; ++r) store_two_sums(acc0[r], acc1[r], x + r * k, k, k32, w0, w1, sums + r * ldc);
}

// acc += the four u8 x s8 products of each 32-bit lane of x and w. GCC 12 gives the intrinsic's
// sum a register of its own and copies it back, and with ten sums and their copies in sixteen
// registers it kept five of them on the stack, stored in every round; tied to one register the
// sums stay there.
[[gnu::target(OLVADIN_ROWS_TARGET_avx_vnni), gnu::always_inline]] inline __m256i dpbusd_tied(__m256i acc, __m256i x,
                                                                                           __m256i w) {
    asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(x), "x"(w));
    return acc;
}

// The same with AVX-VNNI, built for it: one instruction per 32 products, no pairs in 16 bits.
// Its scalar tail may be vectorized with AVX-VNNI too, which the level guarantees.
template <Sum S, int R, typename X>
[[gnu::target(OLVADIN_ROWS_TARGET_avx_vnni), gnu::always_inline]] inline void two_columns_vnni(
    const X* x, int64_t k, int64_t k32, const int8_t* w0, const int8_t* w1, int32_t* sums, int64_t ldc) {
    __m256i acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) acc0[r] = acc1[r] = _mm256_setzero_si256();
    for (int64_t i = 0; i < k32; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + i));
        for (int r = 0; r < R; ++r) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + r * k + i));
            acc0[r] = dpbusd_tied(acc0[r], v, a);
            acc1[r] = dpbusd_tied(acc1[r], v, b);
        }
    }
    for (int r = 0; r < R; ++r) store_two_sums(acc0[r], acc1[r], x + r * k, k, k32, w0, w1, sums + r * ldc);
}

template <Sum S, int R, typename X>
[[gnu::target("avx2,fma"), gnu::always_inline]] inline void rows_block(const X* x, int64_t k, const int8_t* w,
                                                                        int64_t n, int32_t* sums, int64_t ldc) {
    const int64_t k32 = k / 32 * 32;
    int64_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const int8_t* pair = w + j * k;
        for (int64_t i = 0; i < 2 * k; i += 64)
            _mm_prefetch(reinterpret_cast<const char*>(pair + kAhead + i), _MM_HINT_T0);  // never faults
        two_columns<S, R>(x, k, k32, pair, pair + k, sums + j, ldc);
    }
    if (j < n) two_columns<S, R>(x, k, k32, w + j * k, w + j * k, sums + j, ldc);
}

template <Sum S, int R, typename X>
[[gnu::target(OLVADIN_ROWS_TARGET_avx_vnni), gnu::always_inline]] inline void rows_block_vnni(
    const X* x, int64_t k, const int8_t* w, int64_t n, int32_t* sums, int64_t ldc) {
    const int64_t k32 = k / 32 * 32;
    int64_t j = 0;
    for (; j + 2 <= n; j += 2) {
        const int8_t* pair = w + j * k;
        for (int64_t i = 0; i < 2 * k; i += 64)
            _mm_prefetch(reinterpret_cast<const char*>(pair + kAhead + i), _MM_HINT_T0);  // never faults
        two_columns_vnni<S, R>(x, k, k32, pair, pair + k, sums + j, ldc);
    }
    if (j < n) two_columns_vnni<S, R>(x, k, k32, w + j * k, w + j * k, sums + j, ldc);
}

// One build of every row count for each form, in that form's target.
#define OLVADIN_ROWS_FORM(FORM, X, BLOCK)                                                                \
    template <int R>                                                                                     \
    [[gnu::target(OLVADIN_ROWS_TARGET_##FORM)]] void rows_block_##FORM(const X* x, int64_t k,            \
                                                                      const int8_t* w, int64_t n,        \
                                                                      int32_t* sums, int64_t ldc) {      \
        BLOCK<Sum::FORM, R>(x, k, w, n, sums, ldc);                                                      \
    }
OLVADIN_ROWS_FORM(seven_bit, uint8_t, rows_block)
OLVADIN_ROWS_FORM(signed_x, int8_t, rows_block)
OLVADIN_ROWS_FORM(avx_vnni, uint8_t, rows_block_vnni)
#undef OLVADIN_ROWS_FORM

}  // namespace

void int8_rows_product(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                       int64_t ldc) {
    by_row_groups<kMaxRows>(rows, [&](auto count, int64_t r0) {
        rows_block_seven_bit<count()>(x + r0 * k, k, w, n, sums + r0 * ldc, ldc);
    });
}

void int8_rows_product_signed(const int8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                              int64_t ldc) {
    by_row_groups<kMaxSignedRows>(rows, [&](auto count, int64_t r0) {
        rows_block_signed_x<count()>(x + r0 * k, k, w, n, sums + r0 * ldc, ldc);
    });
}

void int8_rows_product_avx_vnni(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n,
                                int32_t* sums, int64_t ldc) {
    by_row_groups<kMaxRows>(rows, [&](auto count, int64_t r0) {
        rows_block_avx_vnni<count()>(x + r0 * k, k, w, n, sums + r0 * ldc, ldc);
    });
}

namespace {

constexpr int64_t kBlock = 64;                 // columns and k values of one block
constexpr int64_t kBlockBytes = kBlock * kBlock;
constexpr int kMaxVnniRows = 6;                // 6 x 2 accumulators, 2 weight vectors: 14 registers

// acc += the four u8 x s8 products of each 32-bit lane, in acc's own register (see the 256-bit one).
[[gnu::target("avx512f,avx512bw,avx512vnni"), gnu::always_inline]] inline __m512i dpbusd_tied(__m512i acc, __m512i x,
                                                                                           __m512i w) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
    return acc;
}

// Rows [0, R) against one column block (k / 64 blocks of 4 KiB, in order), in two passes of 32
// columns: two registers of 16 columns per row. Each group of four k values is one 32-bit
// broadcast of the row's codes. One pass over all 64 columns would hold 4 R accumulators, more
// than the registers GCC manages to keep them in: it stored some to the stack in every round,
// stores that straddle cache lines on Windows, whose stack is only 16-byte aligned. The second
// pass reads the block from the cache, where the first pass's prefetches brought all of it.
template <int R>
[[gnu::target("avx512f,avx512bw,avx512vnni"), gnu::always_inline]] inline void vnni_column_block(
    const uint8_t* x, int64_t k, const int8_t* column, int32_t* sums, int64_t ldc, int64_t width) {
    for (int half = 0; half < 2; ++half) {
        __m512i acc[R][2];
        for (int r = 0; r < R; ++r) acc[r][0] = acc[r][1] = _mm512_setzero_si512();
        for (int64_t kb = 0; kb < k / kBlock; ++kb) {
            const int8_t* block = column + kb * kBlockBytes + half * 2 * 64;
            for (int g = 0; g < kBlock / 4; ++g) {
                const int8_t* wg = block + g * 4 * kBlock;
                // Each group is four lines; the four lines as far ahead are fetched meanwhile.
                if (half == 0)
                    for (int line = 0; line < 4; ++line)
                        _mm_prefetch(reinterpret_cast<const char*>(wg + kAhead + line * 64), _MM_HINT_T0);
                const __m512i w0 = _mm512_loadu_si512(wg), w1 = _mm512_loadu_si512(wg + 64);
                for (int r = 0; r < R; ++r) {
                    int32_t four;
                    std::memcpy(&four, x + r * k + kb * kBlock + g * 4, sizeof four);
                    const __m512i xv = _mm512_set1_epi32(four);
                    acc[r][0] = dpbusd_tied(acc[r][0], xv, w0);
                    acc[r][1] = dpbusd_tied(acc[r][1], xv, w1);
                }
            }
        }
        for (int p = 0; p < 2; ++p) {
            const int64_t left = std::clamp<int64_t>(width - (half * 2 + p) * 16, 0, 16);
            const __mmask16 mask = static_cast<__mmask16>((1u << left) - 1u);  // masked-off lanes never fault
            for (int r = 0; r < R; ++r)
                _mm512_mask_storeu_epi32(sums + r * ldc + (half * 2 + p) * 16, mask, acc[r][p]);
        }
    }
}

template <int R>
[[gnu::target("avx512f,avx512bw,avx512vnni")]] void vnni_rows_block(const uint8_t* x, int64_t k, const int8_t* w,
                                                                    int64_t n, int32_t* sums, int64_t ldc) {
    const int64_t column_bytes = k * kBlock;
    for (int64_t j0 = 0; j0 < n; j0 += kBlock)
        vnni_column_block<R>(x, k, w + j0 / kBlock * column_bytes, sums + j0, ldc, std::min(kBlock, n - j0));
}

}  // namespace

void int8_rows_product_vnni(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                            int64_t ldc) {
    by_row_groups<kMaxVnniRows>(rows, [&](auto count, int64_t r0) {
        vnni_rows_block<count()>(x + r0 * k, k, w, n, sums + r0 * ldc, ldc);
    });
}

}  // namespace olvadin::speech::nn
