#include "platform/thread_exit.h"
#include "speech/nn/ops/encoder_attention.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "speech/errors.h"
#include "speech/isa.h"
#include "speech/tensor/large_pages.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OLVADIN_HAVE_BF16_ATTENTION 1
#endif

namespace olvadin::speech::nn {

#if OLVADIN_HAVE_BF16_ATTENTION
// GCC 12's AVX-512 headers give the unmasked forms an undefined merge source, which its
// -Wmaybe-uninitialized reports once they are inlined here (GCC bug 105593).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace {

#define OLVADIN_BF16_TARGET gnu::target(OLVADIN_AVX512 ",avx512bf16")

// A bf16 product pairs two neighbouring elements: the operands are packed as 32-bit pairs.
//  - keys: per tile of 16 positions, (d_head / 2, 16) pairs of channels, so that one register
//    holds a channel pair of 16 keys and a score tile is 16 positions wide per register;
//  - values: (positions / 2, d_head) pairs of positions, one register per 16 channels;
//  - queries and probabilities stay in rows, a pair broadcast to every lane.
constexpr int64_t kKeyTile = 16;
constexpr int kKeyRegisters = 4;  // a score tile spans 64 keys
constexpr int64_t kKeyGroup = kKeyTile * kKeyRegisters;
constexpr int kRowTile = 6;  // query rows per tile: 6 x 4 sums leave registers for the operands
// Query rows whose scores are kept at once: with 1500 positions their scores, probabilities
// and the head's packed keys and values stay in the core's second-level cache.
constexpr int64_t kBlockRows = 36;

inline uint32_t bf16_bits(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    return (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16;  // nearest even; values are finite
}

inline uint32_t bf16_pair(float low, float high) { return bf16_bits(low) | bf16_bits(high) << 16; }

[[OLVADIN_BF16_TARGET]] inline __m512bh as_bf16(__m512i x) { return reinterpret_cast<__m512bh>(x); }

[[OLVADIN_BF16_TARGET]] void pack_keys(const float* k, int64_t stride, int64_t n, int64_t n_padded, int64_t half,
                                       uint32_t* packed) {
    for (int64_t t = 0; t < n_padded / kKeyTile; ++t)
        for (int64_t i = 0; i < kKeyTile; ++i) {
            const int64_t j = t * kKeyTile + i;
            uint32_t* dst = packed + t * half * kKeyTile + i;
            if (j >= n) {
                for (int64_t p = 0; p < half; ++p) dst[p * kKeyTile] = 0;
                continue;
            }
            const float* row = k + j * stride;
            for (int64_t p = 0; p < half; ++p) dst[p * kKeyTile] = bf16_pair(row[2 * p], row[2 * p + 1]);
        }
}

[[OLVADIN_BF16_TARGET]] void pack_values(const float* v, int64_t stride, int64_t n, int64_t d_head,
                                         uint32_t* packed) {
    for (int64_t jp = 0; jp < (n + 1) / 2; ++jp) {
        const float* even = v + 2 * jp * stride;
        const float* odd = even + stride;
        uint32_t* dst = packed + jp * d_head;
        if (2 * jp + 1 < n)
            for (int64_t c = 0; c < d_head; ++c) dst[c] = bf16_pair(even[c], odd[c]);
        else  // an odd count: the missing position weighs zero and must not be read
            for (int64_t c = 0; c < d_head; ++c) dst[c] = bf16_bits(even[c]);
    }
}

[[OLVADIN_BF16_TARGET]] void pack_queries(const float* q, int64_t stride, int64_t rows, int64_t half,
                                          uint32_t* packed) {
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t p = 0; p < half; ++p) packed[r * half + p] = bf16_pair(q[r * stride + 2 * p], q[r * stride + 2 * p + 1]);
}

// The register tile both products share: sum[r][c] over `steps` pair steps of row r's pair
// (32 bits at a + r * a_row + step * 4 bytes, broadcast) times register c's 16 pairs (at
// b + c * b_register + step * b_step pairs).
template <int MR, int NC>
[[OLVADIN_BF16_TARGET]] inline void tile_products(const void* a, int64_t a_row, const uint32_t* b, int64_t b_register,
                                                  int64_t b_step, int64_t steps, __m512 (&sum)[MR][NC]) {
    const auto* rows = static_cast<const unsigned char*>(a);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) sum[r][c] = _mm512_setzero_ps();
    for (int64_t step = 0; step < steps; ++step) {
        __m512bh right[NC];
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c) right[c] = as_bf16(_mm512_loadu_si512(b + c * b_register + step * b_step));
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            int32_t pair;
            std::memcpy(&pair, rows + r * a_row + step * 4, sizeof pair);
            const __m512bh left = as_bf16(_mm512_set1_epi32(pair));
#pragma GCC unroll 4
            for (int c = 0; c < NC; ++c) sum[r][c] = _mm512_dpbf16_ps(sum[r][c], left, right[c]);
        }
    }
}

// Scores of MR query rows against one group of 64 keys.
template <int MR>
[[OLVADIN_BF16_TARGET]] void score_tile(const uint32_t* q, int64_t half, const uint32_t* keys, float* scores,
                                        int64_t scores_stride) {
    __m512 sum[MR][kKeyRegisters];
    tile_products(q, half * 4, keys, half * kKeyTile, kKeyTile, half, sum);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < kKeyRegisters; ++c) _mm512_storeu_ps(scores + r * scores_stride + c * kKeyTile, sum[r][c]);
}

// exp(x) for x <= 0, to float32's precision: 2^k by scaling, the rest by its series to the
// sixth power on [-ln 2 / 2, ln 2 / 2]. Below -87 the result is taken as exp(-87), which a
// probability rounded to bf16 cannot tell from zero next to the row's largest (exp(0) = 1).
[[OLVADIN_BF16_TARGET]] inline __m512 exp_nonpositive(__m512 x) {
    x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
    const __m512 k = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693145751953125f), x);
    r = _mm512_fnmadd_ps(k, _mm512_set1_ps(1.428606765330187e-06f), r);
    __m512 p = _mm512_set1_ps(1.0f / 720);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
    return _mm512_scalef_ps(p, k);
}

// Across the lanes, through memory: once per row, and GCC 12's own reductions warn about
// their undefined start value.
[[OLVADIN_BF16_TARGET]] inline float lanes_max(__m512 x) {
    alignas(64) float lane[16];
    _mm512_store_ps(lane, x);
    return *std::max_element(lane, lane + 16);
}

[[OLVADIN_BF16_TARGET]] inline float lanes_sum(__m512 x) {
    alignas(64) float lane[16];
    _mm512_store_ps(lane, x);
    float sum = 0.0f;
    for (const float v : lane) sum += v;
    return sum;
}

// One row's probabilities before normalising: exp(s - max) as bf16, and 1 / their float sum,
// which the outputs are multiplied by (one product per output instead of one per probability).
[[OLVADIN_BF16_TARGET]] float exponentiate_row(const float* s, int64_t n, uint16_t* p) {
    __m512 top = _mm512_set1_ps(-std::numeric_limits<float>::max());
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) top = _mm512_max_ps(top, _mm512_loadu_ps(s + i));
    const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
    if (tail) top = _mm512_mask_max_ps(top, tail, top, _mm512_maskz_loadu_ps(tail, s + i));
    const __m512 max = _mm512_set1_ps(lanes_max(top));
    __m512 sum = _mm512_setzero_ps();
    for (i = 0; i + 16 <= n; i += 16) {
        const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(s + i), max));
        sum = _mm512_add_ps(sum, e);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + i), reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(e)));
    }
    if (tail) {
        const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(tail, s + i), max));
        sum = _mm512_mask_add_ps(sum, tail, sum, e);
        _mm256_mask_storeu_epi16(p + i, tail, reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(e)));
    }
    return 1.0f / lanes_sum(sum);
}

// Outputs of MR rows, NC registers of 16 channels wide: probabilities times values.
template <int MR, int NC>
[[OLVADIN_BF16_TARGET]] void value_tile(const uint16_t* probs, int64_t probs_stride, int64_t pairs,
                                        const uint32_t* values, int64_t d_head, const float* scale, float* out,
                                        int64_t out_stride) {
    __m512 sum[MR][NC];
    tile_products(probs, probs_stride * 2, values, 16, d_head, pairs, sum);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < NC; ++c)
            _mm512_storeu_ps(out + r * out_stride + c * 16, _mm512_mul_ps(sum[r][c], _mm512_set1_ps(scale[r])));
}

template <int MR>
[[OLVADIN_BF16_TARGET]] void value_rows(const uint16_t* probs, int64_t probs_stride, int64_t pairs,
                                        const uint32_t* values, int64_t d_head, const float* scale, float* out,
                                        int64_t out_stride) {
    for (int64_t c0 = 0; c0 < d_head; c0 += 64) {
        const uint32_t* v = values + c0;
        float* o = out + c0;
        switch ((std::min<int64_t>(64, d_head - c0)) / 16) {
            case 4: value_tile<MR, 4>(probs, probs_stride, pairs, v, d_head, scale, o, out_stride); break;
            case 3: value_tile<MR, 3>(probs, probs_stride, pairs, v, d_head, scale, o, out_stride); break;
            case 2: value_tile<MR, 2>(probs, probs_stride, pairs, v, d_head, scale, o, out_stride); break;
            default: value_tile<MR, 1>(probs, probs_stride, pairs, v, d_head, scale, o, out_stride); break;
        }
    }
}

[[OLVADIN_BF16_TARGET]] void attend(const float* q, const float* k, const float* v, int64_t stride, int64_t n,
                                    int64_t d_head, float* out, int64_t out_stride) {
    const int64_t half = d_head / 2;
    const int64_t n_padded = (n + kKeyGroup - 1) / kKeyGroup * kKeyGroup;
    const int64_t pairs = (n + 1) / 2;
    thread_local platform::ThreadOwned<GrowingBuffer<uint32_t>> key_buffer_owned, value_buffer_owned, query_buffer_owned;
    GrowingBuffer<uint32_t>& key_buffer = key_buffer_owned.get();
    GrowingBuffer<uint32_t>& value_buffer = value_buffer_owned.get();
    GrowingBuffer<uint32_t>& query_buffer = query_buffer_owned.get();
    thread_local platform::ThreadOwned<GrowingBuffer<float>> score_buffer_owned;
    GrowingBuffer<float>& score_buffer = score_buffer_owned.get();
    thread_local platform::ThreadOwned<GrowingBuffer<uint16_t>> prob_buffer_owned;
    GrowingBuffer<uint16_t>& prob_buffer = prob_buffer_owned.get();
    uint32_t* keys = key_buffer.get(static_cast<size_t>(n_padded * half));
    uint32_t* values = value_buffer.get(static_cast<size_t>(pairs * d_head));
    uint32_t* queries = query_buffer.get(static_cast<size_t>(kBlockRows * half));
    float* scores = score_buffer.get(static_cast<size_t>(kBlockRows * n_padded));
    uint16_t* probs = prob_buffer.get(static_cast<size_t>(kBlockRows * 2 * pairs));
    pack_keys(k, stride, n, n_padded, half, keys);
    pack_values(v, stride, n, d_head, values);

    for (int64_t r0 = 0; r0 < n; r0 += kBlockRows) {
        const int64_t rows = std::min(kBlockRows, n - r0);
        pack_queries(q + r0 * stride, stride, rows, half, queries);
        // Key group outside, rows inside: the group's packed keys stay in the first-level cache.
        for (int64_t g = 0; g < n_padded; g += kKeyGroup)
            for (int64_t r = 0; r < rows; r += kRowTile) {
                const uint32_t* qr = queries + r * half;
                const uint32_t* kg = keys + g * half;
                float* s = scores + r * n_padded + g;
                switch (std::min<int64_t>(kRowTile, rows - r)) {
                    case 6: score_tile<6>(qr, half, kg, s, n_padded); break;
                    case 5: score_tile<5>(qr, half, kg, s, n_padded); break;
                    case 4: score_tile<4>(qr, half, kg, s, n_padded); break;
                    case 3: score_tile<3>(qr, half, kg, s, n_padded); break;
                    case 2: score_tile<2>(qr, half, kg, s, n_padded); break;
                    default: score_tile<1>(qr, half, kg, s, n_padded); break;
                }
            }
        float inverse[kBlockRows];
        for (int64_t r = 0; r < rows; ++r) {
            uint16_t* p = probs + r * 2 * pairs;
            inverse[r] = exponentiate_row(scores + r * n_padded, n, p);
            if (n % 2) p[n] = 0;
        }
        for (int64_t r = 0; r < rows; r += kRowTile) {
            const uint16_t* p = probs + r * 2 * pairs;
            float* o = out + (r0 + r) * out_stride;
            switch (std::min<int64_t>(kRowTile, rows - r)) {
                case 6: value_rows<6>(p, 2 * pairs, pairs, values, d_head, inverse + r, o, out_stride); break;
                case 5: value_rows<5>(p, 2 * pairs, pairs, values, d_head, inverse + r, o, out_stride); break;
                case 4: value_rows<4>(p, 2 * pairs, pairs, values, d_head, inverse + r, o, out_stride); break;
                case 3: value_rows<3>(p, 2 * pairs, pairs, values, d_head, inverse + r, o, out_stride); break;
                case 2: value_rows<2>(p, 2 * pairs, pairs, values, d_head, inverse + r, o, out_stride); break;
                default: value_rows<1>(p, 2 * pairs, pairs, values, d_head, inverse + r, o, out_stride); break;
            }
        }
    }
}

// The same in float32 for CPUs without AVX-512 (AVX2 and FMA, 8 lanes): the keys packed per
// tile of 16 positions, (d_head, 16) floats, so that two registers hold one channel of 16 keys;
// queries, probabilities and values read in place (values packed to contiguous rows). Both
// products are one register tile: 6 rows by 16 columns, the twelve sums in registers.
namespace f32 {

#define OLVADIN_F32_TARGET gnu::target("avx2,fma")

constexpr int64_t kKeyTile = 16;
constexpr int kRowTile = 6;
constexpr int64_t kBlockRows = 36;

// sum[r][c] = sum over `steps` steps of a[r * a_row + step] times the 8 floats at
// b + c * 8 + step * b_step.
template <int MR>
[[OLVADIN_F32_TARGET]] inline void tile_products(const float* a, int64_t a_row, const float* b, int64_t b_step,
                                                 int64_t steps, __m256 (&sum)[MR][2]) {
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) sum[r][0] = sum[r][1] = _mm256_setzero_ps();
    for (int64_t step = 0; step < steps; ++step) {
        const __m256 right0 = _mm256_loadu_ps(b + step * b_step);
        const __m256 right1 = _mm256_loadu_ps(b + step * b_step + 8);
#pragma GCC unroll 8
        for (int r = 0; r < MR; ++r) {
            const __m256 left = _mm256_broadcast_ss(a + r * a_row + step);
            sum[r][0] = _mm256_fmadd_ps(left, right0, sum[r][0]);
            sum[r][1] = _mm256_fmadd_ps(left, right1, sum[r][1]);
        }
    }
}

[[OLVADIN_F32_TARGET]] void pack_keys(const float* k, int64_t stride, int64_t n, int64_t n_padded, int64_t d_head,
                                      float* packed) {
    for (int64_t t = 0; t < n_padded / kKeyTile; ++t)
        for (int64_t i = 0; i < kKeyTile; ++i) {
            const int64_t j = t * kKeyTile + i;
            float* dst = packed + t * d_head * kKeyTile + i;
            if (j >= n) {
                for (int64_t c = 0; c < d_head; ++c) dst[c * kKeyTile] = 0.0f;
                continue;
            }
            const float* row = k + j * stride;
            for (int64_t c = 0; c < d_head; ++c) dst[c * kKeyTile] = row[c];
        }
}

// Scores of MR query rows (rows `stride` apart) against one tile of 16 keys.
template <int MR>
[[OLVADIN_F32_TARGET]] void score_tile(const float* q, int64_t stride, const float* keys, int64_t d_head,
                                       float* scores, int64_t scores_stride) {
    __m256 sum[MR][2];
    tile_products<MR>(q, stride, keys, kKeyTile, d_head, sum);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
        _mm256_storeu_ps(scores + r * scores_stride, sum[r][0]);
        _mm256_storeu_ps(scores + r * scores_stride + 8, sum[r][1]);
    }
}

// exp(x) for x <= 0 as the AVX-512 form above: 2^k by the exponent's bits.
[[OLVADIN_F32_TARGET]] inline __m256 exp_nonpositive(__m256 x) {
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693145751953125f), x);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(1.428606765330187e-06f), r);
    __m256 p = _mm256_set1_ps(1.0f / 720);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    // k in [-126, 0]: 2^k is a normal float, its exponent field k + 127.
    const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(bits));
}

// One row's exp(s - max) in place, the tail to n_padded zeroed; returns 1 / their sum.
[[OLVADIN_F32_TARGET]] float exponentiate_row(float* s, int64_t n, int64_t n_padded) {
    float top = -std::numeric_limits<float>::max();
    __m256 top8 = _mm256_set1_ps(top);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) top8 = _mm256_max_ps(top8, _mm256_loadu_ps(s + i));
    alignas(32) float lane[8];
    _mm256_store_ps(lane, top8);
    top = *std::max_element(lane, lane + 8);
    for (int64_t t = i; t < n; ++t) top = std::max(top, s[t]);
    const __m256 max = _mm256_set1_ps(top);
    __m256 sum8 = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(s + i), max));
        sum8 = _mm256_add_ps(sum8, e);
        _mm256_storeu_ps(s + i, e);
    }
    _mm256_store_ps(lane, sum8);
    float sum = 0.0f;
    for (const float v : lane) sum += v;
    if (i < n) {  // the last positions through one more register, read past n from the padding
        alignas(32) float tail[8] = {};
        std::copy(s + i, s + n, tail);
        const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_load_ps(tail), max));
        _mm256_store_ps(tail, e);
        for (int64_t t = i; t < n; ++t) {
            s[t] = tail[t - i];
            sum += s[t];
        }
    }
    std::fill(s + n, s + n_padded, 0.0f);
    return 1.0f / sum;
}

// Outputs of MR rows, 16 channels from `values` on: probabilities times values, scaled.
template <int MR>
[[OLVADIN_F32_TARGET]] void value_tile(const float* probs, int64_t probs_stride, int64_t n, const float* values,
                                       int64_t d_head, const float* scale, float* out, int64_t out_stride) {
    __m256 sum[MR][2];
    tile_products<MR>(probs, probs_stride, values, d_head, n, sum);
#pragma GCC unroll 8
    for (int r = 0; r < MR; ++r) {
        const __m256 s = _mm256_set1_ps(scale[r]);
        _mm256_storeu_ps(out + r * out_stride, _mm256_mul_ps(sum[r][0], s));
        _mm256_storeu_ps(out + r * out_stride + 8, _mm256_mul_ps(sum[r][1], s));
    }
}

#define OLVADIN_BY_ROWS(CALL)                       \
    switch (std::min<int64_t>(kRowTile, rows - r)) { \
        case 6: CALL(6); break;                       \
        case 5: CALL(5); break;                       \
        case 4: CALL(4); break;                       \
        case 3: CALL(3); break;                       \
        case 2: CALL(2); break;                       \
        default: CALL(1); break;                      \
    }

[[OLVADIN_F32_TARGET]] void attend(const float* q, const float* k, const float* v, int64_t stride, int64_t n,
                                   int64_t d_head, float* out, int64_t out_stride) {
    const int64_t n_padded = (n + kKeyTile - 1) / kKeyTile * kKeyTile;
    thread_local platform::ThreadOwned<GrowingBuffer<float>> key_buffer_owned, value_buffer_owned, score_buffer_owned;
    float* keys = key_buffer_owned.get().get(static_cast<size_t>(n_padded * d_head));
    float* values = value_buffer_owned.get().get(static_cast<size_t>(n * d_head));
    float* scores = score_buffer_owned.get().get(static_cast<size_t>(kBlockRows * n_padded));
    pack_keys(k, stride, n, n_padded, d_head, keys);
    for (int64_t j = 0; j < n; ++j) std::copy(v + j * stride, v + j * stride + d_head, values + j * d_head);

    for (int64_t r0 = 0; r0 < n; r0 += kBlockRows) {
        const int64_t rows = std::min(kBlockRows, n - r0);
        // Key tile outside, rows inside: the tile's packed keys stay in the first-level cache.
        for (int64_t t = 0; t < n_padded; t += kKeyTile)
            for (int64_t r = 0; r < rows; r += kRowTile) {
#define OLVADIN_SCORE(MR) \
    score_tile<MR>(q + (r0 + r) * stride, stride, keys + t * d_head, d_head, scores + r * n_padded + t, n_padded)
                OLVADIN_BY_ROWS(OLVADIN_SCORE)
#undef OLVADIN_SCORE
            }
        float inverse[kBlockRows];
        for (int64_t r = 0; r < rows; ++r) inverse[r] = exponentiate_row(scores + r * n_padded, n, n_padded);
        for (int64_t r = 0; r < rows; r += kRowTile)
            for (int64_t c0 = 0; c0 < d_head; c0 += 16) {
#define OLVADIN_VALUES(MR)                                                                                     \
    value_tile<MR>(scores + r * n_padded, n_padded, n, values + c0, d_head, inverse + r,                    \
                   out + (r0 + r) * out_stride + c0, out_stride)
                OLVADIN_BY_ROWS(OLVADIN_VALUES)
#undef OLVADIN_VALUES
            }
    }
}
#undef OLVADIN_BY_ROWS

}  // namespace f32

}  // namespace
#pragma GCC diagnostic pop

bool f32_head_attention_supported(int64_t d_head) {
    // The AVX-512 levels keep the library's products, which use their wider registers.
    const Isa isa = cpu_isa();
    return d_head > 0 && d_head % 16 == 0 && isa >= Isa::avx2 && isa < Isa::avx512;
}

void f32_head_attention(const float* q, const float* k, const float* v, int64_t stride, int64_t n, int64_t d_head,
                        float* out, int64_t out_stride) {
    f32::attend(q, k, v, stride, n, d_head, out, out_stride);
}

bool bf16_head_attention_supported(int64_t d_head) {
    return d_head > 0 && d_head % 16 == 0 && cpu_isa() >= Isa::avx512_bf16;
}

void bf16_head_attention(const float* q, const float* k, const float* v, int64_t stride, int64_t n,
                         int64_t d_head, float* out, int64_t out_stride) {
    attend(q, k, v, stride, n, d_head, out, out_stride);
}

#else

bool f32_head_attention_supported(int64_t) { return false; }

void f32_head_attention(const float*, const float*, const float*, int64_t, int64_t, int64_t, float*, int64_t) {
    throw ComputeError("この CPU では float32 の注意計算の専用処理を使えません。");
}

bool bf16_head_attention_supported(int64_t) { return false; }

void bf16_head_attention(const float*, const float*, const float*, int64_t, int64_t, int64_t, float*, int64_t) {
    throw ComputeError("この CPU では bf16 の注意計算を使えません。");
}

#endif

}  // namespace olvadin::speech::nn
