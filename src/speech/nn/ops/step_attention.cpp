#include "platform/thread_exit.h"
#include "speech/nn/ops/step_attention.h"

#include "speech/errors.h"
#include "speech/isa.h"
#include "speech/nn/ops/exp_nonpositive.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace olvadin::speech::nn {
namespace {

// Accumulate in 16 lanes so the compiler can keep the sums in vector registers.
constexpr int kLanes = 16;

// A cached value as float32: bf16 is the top half of a float32.
inline float widen(float x) { return x; }
inline float widen(uint16_t x) { return std::bit_cast<float>(static_cast<uint32_t>(x) << 16); }

// Stores a value in the cache's type; bf16 rounded to nearest even like the tensor library's
// conversion.
inline void narrow_into(float& to, float x) { to = x; }
inline void narrow_into(uint16_t& to, float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    if (std::isnan(x))
        to = static_cast<uint16_t>((bits >> 16) | 0x40);  // stays a NaN
    else
        to = static_cast<uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

// Inlined, so that each target's copy of the kernels below gets a copy of its own: called,
// it would be the baseline build's, four lanes wide.
template <typename T>
[[gnu::always_inline]] inline float dot(const float* a, const T* b, int64_t n) {
    float part[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int u = 0; u < kLanes; ++u) part[u] += a[i + u] * widen(b[i + u]);
    float sum = 0.0f;
    for (; i < n; ++i) sum += a[i] * widen(b[i]);
    for (float p : part) sum += p;
    return sum;
}

// One head of one hypothesis: softmax(q k^T) v over `length` cached positions, of which the
// first `shared` are read from the prompt's row and the rest from the hypothesis's own.
template <typename T>
[[gnu::always_inline]] static inline void attend_head_body(const float* q, const T* prompt_keys, const T* prompt_values,
                                                           int64_t shared, const T* keys, const T* values,
                                                           int64_t length, int64_t d_head, float* scores, float* out) {
    auto key = [&](int64_t j) { return (j < shared ? prompt_keys : keys) + j * d_head; };
    auto value = [&](int64_t j) { return (j < shared ? prompt_values : values) + j * d_head; };
    float top = -std::numeric_limits<float>::max();
    for (int64_t j = 0; j < length; ++j) {
        scores[j] = dot(q, key(j), d_head);
        top = std::max(top, scores[j]);
    }
    float total = 0.0f;
    for (int64_t j = 0; j < length; ++j) {
        scores[j] = exp_nonpositive(scores[j] - top);
        total += scores[j];
    }
    std::fill(out, out + d_head, 0.0f);
    for (int64_t j = 0; j < length; ++j) {
        const float p = scores[j];
        const T* v = value(j);
        for (int64_t k = 0; k < d_head; ++k) out[k] += p * widen(v[k]);
    }
    const float inv = 1.0f / total;
    for (int64_t k = 0; k < d_head; ++k) out[k] *= inv;
}
#define OLVADIN_ATTEND_HEAD(NAME, T)                                                                         \
    OLVADIN_ISA_KERNEL_OF(attend_head_body, void, NAME,                                                 \
                          (const float* q, const T* prompt_keys, const T* prompt_values, int64_t shared,  \
                           const T* keys, const T* values, int64_t length, int64_t d_head, float* scores, \
                           float* out),                                                                   \
                          (q, prompt_keys, prompt_values, shared, keys, values, length, d_head, scores, out))
OLVADIN_ATTEND_HEAD(attend_head_f32, float)
OLVADIN_ATTEND_HEAD(attend_head_bf16, uint16_t)
#undef OLVADIN_ATTEND_HEAD

constexpr int64_t kLine = 64;
// How much of a head's values is fetched ahead while its softmax runs.
constexpr int64_t kValuesAhead = 48 << 10;

// W floats: one register of the target (16 for AVX-512, 8 for AVX2, 4 for SSE2). Wider
// vectors than the registers would be split by the compiler, and the accumulators below would
// no longer fit in the register file.
template <int W>
struct Lanes;
template <>
struct Lanes<16> {
    using Floats = float __attribute__((vector_size(64)));
    using Halves = uint16_t __attribute__((vector_size(32)));
    using Words = uint32_t __attribute__((vector_size(64)));
};
template <>
struct Lanes<8> {
    using Floats = float __attribute__((vector_size(32)));
    using Halves = uint16_t __attribute__((vector_size(16)));
    using Words = uint32_t __attribute__((vector_size(32)));
};
template <>
struct Lanes<4> {
    using Floats = float __attribute__((vector_size(16)));
    using Halves = uint16_t __attribute__((vector_size(8)));
    using Words = uint32_t __attribute__((vector_size(16)));
};

// A row of W stored values as float32, for bf16 (the top half of a float32) and int8 (times its
// row's scale, which the caller folds in elsewhere): one widening load and one conversion in the
// target's own registers. Generic vector conversions would be lowered before these bodies are
// inlined into a target's kernel, for the baseline's 128-bit registers, so the widths with wider
// registers use the compiler's builtins, which are only checked where they end up (inside a
// kernel built for that target). The baseline widens element by element. (Written through a
// reference: a vector returned by value would have a different calling convention on each
// target; these bodies only ever run inlined into a kernel of their target, hence no -Wpsabi.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using V16qi = char __attribute__((vector_size(16)));
using V2di = long long __attribute__((vector_size(16)));
using V8hi = short __attribute__((vector_size(16)));
using V16hi = short __attribute__((vector_size(32)));
using V8si = int __attribute__((vector_size(32)));
using V16si = int __attribute__((vector_size(64)));

template <int W>
[[gnu::always_inline]] inline void load_lanes(const uint16_t* p, typename Lanes<W>::Floats& f) {
    if constexpr (W == 16) {
        V16hi h;
        std::memcpy(&h, p, sizeof h);
        const V16si w = __builtin_ia32_pmovzxwd512_mask(h, V16si{}, static_cast<unsigned short>(0xFFFF));
        const V16si shifted = __builtin_ia32_pslldi512_mask(w, 16, V16si{}, static_cast<unsigned short>(0xFFFF));
        std::memcpy(&f, &shifted, sizeof f);
    } else if constexpr (W == 8) {
        V8hi h;
        std::memcpy(&h, p, sizeof h);
        const V8si shifted = __builtin_ia32_pslldi256(__builtin_ia32_pmovzxwd256(h), 16);
        std::memcpy(&f, &shifted, sizeof f);
    } else {
        alignas(4 * W) uint32_t w[W];
        for (int l = 0; l < W; ++l) w[l] = static_cast<uint32_t>(p[l]) << 16;
        std::memcpy(&f, w, sizeof f);
    }
}
template <int W>
[[gnu::always_inline]] inline void load_lanes(const int8_t* p, typename Lanes<W>::Floats& f) {
    if constexpr (W == 16) {
        V16qi b;
        std::memcpy(&b, p, sizeof b);
        const V16si w = __builtin_ia32_pmovsxbd512_mask(b, V16si{}, static_cast<unsigned short>(0xFFFF));
        f = __builtin_ia32_cvtdq2ps512_mask(w, typename Lanes<W>::Floats{}, static_cast<unsigned short>(0xFFFF),
                                            4 /* the current rounding */);
    } else if constexpr (W == 8) {
        // Eight bytes as one 64-bit load into the low half (a copy through memory into a wider
        // vector would stall on store forwarding).
        long long bytes;
        std::memcpy(&bytes, p, sizeof bytes);
        const V2di low{bytes, 0};
        f = __builtin_ia32_cvtdq2ps256(__builtin_ia32_pmovsxbd256(reinterpret_cast<const V16qi&>(low)));
    } else {
        alignas(4 * W) float w[W];
        for (int l = 0; l < W; ++l) w[l] = static_cast<float>(p[l]);
        std::memcpy(&f, w, sizeof f);
    }
}
#pragma GCC diagnostic pop
inline float widen(int8_t x) { return static_cast<float>(x); }

template <int W>
[[gnu::always_inline]] inline float lanes_max(const typename Lanes<W>::Floats& v) {
    float m = v[0];
    for (int l = 1; l < W; ++l) m = std::max(m, v[l]);
    return m;
}

// One layer's audio keys and values in either storage; the scales are null for bf16.
template <typename T>
struct Audio {
    const T* keys;              // (heads, D, n)
    const T* values;            // (heads, n, D)
    const float* key_scale;     // (heads, D): int8 only
    const float* value_scale;   // (heads, n): int8 only
    int64_t heads, n;
};

// A head's query in 8 bits, for int8 keys kept in quads (see CrossKeysValues8): four signed
// codes per group of channels, the size of one code, and 128 times their sum, which the keys'
// stored offset of 128 adds to every score.
template <int D>
struct QueryCodes {
    int32_t quads[D / 4];
    float scale;
    int32_t offset;
};

template <int D>
void quantize_query(const float* q, QueryCodes<D>& codes) {
    float top = 0.0f;
    for (int c = 0; c < D; ++c) top = std::max(top, std::fabs(q[c]));
    const float scale = top > 0.0f ? top / 127.0f : 1.0f;
    int8_t bytes[D];
    int32_t sum = 0;
    for (int c = 0; c < D; ++c) {
        // Rounded half to even by the SSE conversion, as nearbyint would in the default mode;
        // MinGW-w64's nearbyintf is a call that saves and restores the floating-point state;
        // at every channel of every head of every step it cost Windows a seventh of decoding.
        const int code = _mm_cvtss_si32(_mm_set_ss(q[c] / scale));
        bytes[c] = static_cast<int8_t>(std::clamp(code, -127, 127));
        sum += bytes[c];
    }
    std::memcpy(codes.quads, bytes, sizeof bytes);  // byte c % 4 of quad c / 4, as the keys
    codes.scale = scale;
    codes.offset = 128 * sum;
}

// The targets of the 8-bit scores: AVX-512 VNNI (sixteen positions a register), or AVX-VNNI
// (eight: Isa::avx2_vnni, whose CPUs need not have AVX-512, nor the AVX-512 ones AVX-VNNI).
#define OLVADIN_VNNI_TARGET gnu::target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni")
#define OLVADIN_AVX_VNNI_TARGET gnu::target("avx2,fma,f16c,avxvnni")

// (Builtins in a body without a target of its own, as load_lanes: no -Wpsabi.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
// W positions from j on, for B hypotheses: one register's load of the keys (four channels of
// each position) per group of channels, one VNNI product per hypothesis. W 16 (AVX-512 VNNI)
// or 8 (AVX-VNNI).
template <int W, int B, int D>
[[gnu::always_inline]] inline void quad_block(const QueryCodes<D>* codes, const uint8_t* keys, int64_t n, int64_t j,
                                              float* scores, typename Lanes<W>::Floats* best) {
    using Floats = typename Lanes<W>::Floats;
    using Ints = std::conditional_t<W == 16, V16si, V8si>;
    Ints acc[B];
    for (int b = 0; b < B; ++b) acc[b] = Ints{};
    for (int g = 0; g < D / 4; ++g) {
        Ints k;
        std::memcpy(&k, keys + (g * n + j) * 4, sizeof k);
        for (int b = 0; b < B; ++b) {
            const Ints q = Ints{} + codes[b].quads[g];
            if constexpr (W == 16)
                acc[b] = __builtin_ia32_vpdpbusd_v16si(acc[b], k, q);
            else
                acc[b] = __builtin_ia32_vpdpbusd_v8si(acc[b], k, q);
        }
    }
    for (int b = 0; b < B; ++b) {
        // Converted by the target's own builtin (see load_lanes).
        const Ints sums = acc[b] - codes[b].offset;
        Floats score;
        if constexpr (W == 16)
            score = __builtin_ia32_cvtdq2ps512_mask(sums, Floats{}, static_cast<unsigned short>(0xFFFF), 4);
        else
            score = __builtin_ia32_cvtdq2ps256(sums);
        score *= codes[b].scale;
        std::memcpy(scores + b * n + j, &score, sizeof score);
        best[b] = score > best[b] ? score : best[b];
    }
}

#pragma GCC diagnostic pop

// The scores (B x n) of one head against keys in quads, and each hypothesis's highest. (Called,
// not inlined: the kernels it would be inlined into are built for other targets too.)
template <int W, int B, int D>
[[gnu::always_inline]] inline void quad_scores_body(const QueryCodes<D>* codes, const uint8_t* keys, int64_t n,
                                                    float* scores, float* top) {
    typename Lanes<W>::Floats best[B];
    for (int b = 0; b < B; ++b) best[b] = typename Lanes<W>::Floats{} - std::numeric_limits<float>::max();
    int64_t j = 0;
    for (; j + W <= n; j += W) quad_block<W, B, D>(codes, keys, n, j, scores, best);
    // A ragged end overlaps the last block, as for the float scores.
    if (j < n && n >= W) {
        quad_block<W, B, D>(codes, keys, n, n - W, scores, best);
        j = n;
    }
    for (int b = 0; b < B; ++b) top[b] = lanes_max<W>(best[b]);
    for (int b = 0; b < B && j < n; ++b) {
        int8_t q[D];
        std::memcpy(q, codes[b].quads, sizeof q);
        for (int64_t t = j; t < n; ++t) {
            int32_t sum = 0;
            for (int c = 0; c < D; ++c) sum += q[c] * keys[((c / 4) * n + t) * 4 + c % 4];
            scores[b * n + t] = static_cast<float>(sum - codes[b].offset) * codes[b].scale;
            top[b] = std::max(top[b], scores[b * n + t]);
        }
    }
}
#define OLVADIN_QUAD_SCORES(W, TARGET)                                                                      \
    template <int B, int D>                                                                                 \
    [[TARGET]] void quad_scores_##W(const QueryCodes<D>* codes, const uint8_t* keys, int64_t n, float* scores, \
                                    float* top) {                                                           \
        quad_scores_body<W, B, D>(codes, keys, n, scores, top);                                             \
    }
OLVADIN_QUAD_SCORES(16, OLVADIN_VNNI_TARGET)
OLVADIN_QUAD_SCORES(8, OLVADIN_AVX_VNNI_TARGET)
#undef OLVADIN_QUAD_SCORES

// The scores (B x n) of one head's queries in float against its keys (D, n), and each
// hypothesis's highest.
template <int W, int B, int D, typename T>
[[gnu::always_inline]] inline void float_scores(const float* const* q, const T* keys, int64_t n, float* scores,
                                                float* top) {
    using Floats = typename Lanes<W>::Floats;
    constexpr int64_t kWidth = W;
    // Each hypothesis's highest score, lane by lane, kept while the scores are made.
    Floats best[B];
    for (int b = 0; b < B; ++b) best[b] = Floats{} - std::numeric_limits<float>::max();
    // Two registers' worth of positions for every hypothesis.
    auto block = [&](int64_t j) {
        Floats a0[B] = {}, a1[B] = {};
        for (int64_t c = 0; c < D; ++c) {
            Floats k0, k1;
            load_lanes<W>(keys + c * n + j, k0);
            load_lanes<W>(keys + c * n + j + kWidth, k1);
            for (int b = 0; b < B; ++b) {
                a0[b] += q[b][c] * k0;
                a1[b] += q[b][c] * k1;
            }
        }
        for (int b = 0; b < B; ++b) {
            std::memcpy(scores + b * n + j, &a0[b], sizeof(Floats));
            std::memcpy(scores + b * n + j + kWidth, &a1[b], sizeof(Floats));
            const Floats m = a0[b] > a1[b] ? a0[b] : a1[b];
            best[b] = m > best[b] ? m : best[b];
        }
    };
    int64_t j = 0;
    for (; j + 2 * kWidth <= n; j += 2 * kWidth) block(j);
    // A ragged end is one more block that overlaps the last: the overlap is written twice with
    // the same values, and the maximum does not mind. Only very short audio goes scalar.
    if (j < n && n >= 2 * kWidth) {
        block(n - 2 * kWidth);
        j = n;
    }
    float tail_top[B];
    std::fill(tail_top, tail_top + B, -std::numeric_limits<float>::max());
    for (; j < n; ++j)
        for (int b = 0; b < B; ++b) {
            float s = 0.0f;
            for (int64_t c = 0; c < D; ++c) s += q[b][c] * widen(keys[c * n + j]);
            scores[b * n + j] = s;
            tail_top[b] = std::max(tail_top[b], s);
        }

    for (int b = 0; b < B; ++b) top[b] = std::max(lanes_max<W>(best[b]), tail_top[b]);
}

// One head of width D for B hypotheses at once, so each key and value is loaded once for all
// of them (the values once per block of columns). q[b]: the head's query of hypothesis b
// (times the key scales for int8); out[b]: where its output goes; scores: B x n; value_scale:
// the head's value scales (int8) or null. W: lanes per register.
template <int W, int B, int D, bool Quads, typename T>
[[gnu::always_inline]] inline void cross_head(const float* const* q, const QueryCodes<D>* codes, const T* keys,
                                              const T* values, const float* value_scale, int64_t n, float* scores,
                                              float* const* out, const T* next_keys) {
    using Floats = typename Lanes<W>::Floats;
    constexpr int64_t kWidth = W;
    constexpr int64_t kRowBytes = D * int64_t(sizeof(T));
    float top[B];
    if constexpr (Quads) {
        static_assert(W == 16 || W == 8, "8-bit scores are built for AVX-512 VNNI and AVX-VNNI only");
        if constexpr (W == 16)
            quad_scores_16<B, D>(codes, reinterpret_cast<const uint8_t*>(keys), n, scores, top);
        else
            quad_scores_8<B, D>(codes, reinterpret_cast<const uint8_t*>(keys), n, scores, top);
    } else {
        float_scores<W, B, D>(q, keys, n, scores, top);
    }

    // The softmax reads no memory and the value pass reads the values in order: meanwhile the
    // values' first lines and the next head's keys are fetched, so the memory never idles.
    const auto* value_bytes = reinterpret_cast<const char*>(values);
    for (int64_t offset = 0; offset < std::min<int64_t>(kValuesAhead, n * kRowBytes); offset += kLine)
        __builtin_prefetch(value_bytes + offset);
    const auto* next_bytes = reinterpret_cast<const char*>(next_keys);

    // The softmax; for int8 values each position's weight also takes its row's scale, while the
    // total stays unscaled.
    float inv[B];
    for (int b = 0; b < B; ++b) {
        float* s = scores + b * n;
        float total = 0.0f;
        if (value_scale) {
            for (int64_t i = 0; i < n; ++i) {
                const float e = exp_nonpositive(s[i] - top[b]);
                total += e;
                s[i] = e * value_scale[i];
            }
        } else {
            for (int64_t i = 0; i < n; ++i) {
                s[i] = exp_nonpositive(s[i] - top[b]);
                total += s[i];
            }
        }
        inv[b] = 1.0f / total;
    }

    // The value pass keeps B x (block / W) accumulators: all D columns at once in AVX-512's
    // 32 registers, two registers' worth of columns at a time in the 16 of AVX2 and SSE2 (the
    // head's values are in the cache after the first block).
    constexpr int kBlock = W == 16 ? D : std::min(D, 2 * W);
    constexpr int kParts = kBlock / W;
    for (int c0 = 0; c0 < D; c0 += kBlock) {
        Floats o[B][kParts] = {};
        for (int64_t i = 0; i < n; ++i) {
            // The keys are as large as the values: one row of values' worth of them per row.
            if (next_bytes && c0 == 0)
                for (int64_t offset = i * kRowBytes; offset < (i + 1) * kRowBytes; offset += kLine)
                    __builtin_prefetch(next_bytes + offset);
            Floats v[kParts];
            for (int p = 0; p < kParts; ++p) load_lanes<W>(values + i * D + c0 + p * kWidth, v[p]);
            for (int b = 0; b < B; ++b) {
                const float w = scores[b * n + i];
                for (int p = 0; p < kParts; ++p) o[b][p] += w * v[p];
            }
        }
        for (int b = 0; b < B; ++b)
            for (int p = 0; p < kParts; ++p) {
                const Floats r = o[b][p] * inv[b];
                std::memcpy(out[b] + c0 + p * kWidth, &r, sizeof r);
            }
    }
}

// Up to 6 hypotheses per pass (beam search runs 5): their accumulators still fit in AVX-512's
// registers.
constexpr int kMaxGroup = 6;

template <int W, int D, bool Quads, typename T>
[[gnu::always_inline]] inline void cross_heads(const float* queries, int64_t hypotheses, const Audio<T>& audio,
                                               float* out, int64_t head_begin, int64_t head_end) {
    const int64_t width = audio.heads * D;
    thread_local platform::ThreadOwned<std::vector<float>> scores_owned, scaled_queries_owned;
    std::vector<float>& scores = scores_owned.get();
    std::vector<float>& scaled_queries = scaled_queries_owned.get();
    scores.resize(static_cast<size_t>(kMaxGroup * audio.n));
    scaled_queries.resize(static_cast<size_t>(kMaxGroup * D));
    QueryCodes<D> codes[kMaxGroup];
    for (int64_t h = head_begin; h < head_end; ++h) {
        const T* keys = audio.keys + h * D * audio.n;
        const T* values = audio.values + h * audio.n * D;
        const T* next_keys = h + 1 < head_end ? keys + D * audio.n : nullptr;
        const float* value_scale = audio.value_scale ? audio.value_scale + h * audio.n : nullptr;
        for (int64_t first = 0; first < hypotheses; first += kMaxGroup) {
            const float* q[kMaxGroup];
            float* o[kMaxGroup];
            const int64_t group = std::min<int64_t>(kMaxGroup, hypotheses - first);
            for (int64_t b = 0; b < group; ++b) {
                q[b] = queries + (first + b) * width + h * D;
                o[b] = out + (first + b) * width + h * D;
                if (audio.key_scale) {  // int8 keys: each channel's scale goes into the query
                    float* sq = scaled_queries.data() + b * D;
                    for (int64_t c = 0; c < D; ++c) sq[c] = q[b][c] * audio.key_scale[h * D + c];
                    q[b] = sq;
                    if constexpr (Quads) quantize_query<D>(sq, codes[b]);
                }
            }
            // The next head's keys, or for all but the last group this head's again.
            const T* next = first + kMaxGroup < hypotheses ? keys : next_keys;
            float* s = scores.data();
            switch (group) {
#define OLVADIN_GROUP(B) cross_head<W, B, D, Quads>(q, codes, keys, values, value_scale, audio.n, s, o, next)
                case 1: OLVADIN_GROUP(1); break;
                case 2: OLVADIN_GROUP(2); break;
                case 3: OLVADIN_GROUP(3); break;
                case 4: OLVADIN_GROUP(4); break;
                case 5: OLVADIN_GROUP(5); break;
                default: OLVADIN_GROUP(6); break;
#undef OLVADIN_GROUP
            }
        }
    }
}

// Heads are 64 wide in every released model size; the test models' are 32.
template <int W, bool Quads = false, typename T>
[[gnu::always_inline]] inline void cross_heads_any(const float* queries, int64_t hypotheses, const Audio<T>& audio,
                                                   int64_t d_head, float* out, int64_t head_begin, int64_t head_end) {
    if (d_head == 64)
        cross_heads<W, 64, Quads>(queries, hypotheses, audio, out, head_begin, head_end);
    else
        cross_heads<W, 32, Quads>(queries, hypotheses, audio, out, head_begin, head_end);
}

// One build per instruction-set level and storage type.
#define OLVADIN_CROSS_HEADS(NAME, T)                                                                  \
    OLVADIN_ISA_LANES_KERNEL(cross_heads_any, void, NAME,                                           \
                             (const float* queries, int64_t hypotheses, const Audio<T>& audio,      \
                              int64_t d_head, float* out, int64_t head_begin, int64_t head_end),    \
                             (queries, hypotheses, audio, d_head, out, head_begin, head_end))
OLVADIN_CROSS_HEADS(cross_heads_bf16, uint16_t)
OLVADIN_CROSS_HEADS(cross_heads_int8, int8_t)
#undef OLVADIN_CROSS_HEADS

// Int8 keys in quads, with VNNI: AVX-512's registers (the avx512 builds' own target and VNNI), or
// AVX2's with AVX-VNNI.
[[gnu::target(OLVADIN_AVX512 ",avx512vnni")]] void cross_heads_quads_avx512(const float* queries, int64_t hypotheses,
                                                                           const Audio<int8_t>& audio, int64_t d_head,
                                                                           float* out, int64_t head_begin,
                                                                           int64_t head_end) {
    cross_heads_any<16, true>(queries, hypotheses, audio, d_head, out, head_begin, head_end);
}
[[OLVADIN_AVX_VNNI_TARGET]] void cross_heads_quads_avx2(const float* queries, int64_t hypotheses,
                                                        const Audio<int8_t>& audio, int64_t d_head, float* out,
                                                        int64_t head_begin, int64_t head_end) {
    cross_heads_any<8, true>(queries, hypotheses, audio, d_head, out, head_begin, head_end);
}

}  // namespace

bool step_cross_attention_supports(int64_t d_head) { return d_head == 64 || d_head == 32; }

void step_cross_attention(const float* queries, int64_t hypotheses, const CrossKeysValuesBf16& audio, float* out,
                          int64_t head_begin, int64_t head_end) {
    const Audio<uint16_t> view{audio.keys, audio.values, nullptr, nullptr, audio.heads, audio.n_audio};
    cross_heads_bf16(queries, hypotheses, view, audio.d_head, out, head_begin, head_end);
}

void step_cross_attention(const float* queries, int64_t hypotheses, const CrossKeysValues8& audio, float* out,
                          int64_t head_begin, int64_t head_end) {
    const Audio<int8_t> view{audio.keys, audio.values, audio.key_scale, audio.value_scale, audio.heads, audio.n_audio};
    if (audio.key_quads) {
        if (!audio_keys_in_quads(audio.d_head))
            throw ComputeError("音声のキーの並びがこの CPU の計算に合いません。");
        // Never the VEX form on an AVX-512 CPU: it need not have AVX-VNNI (see Isa).
        if (vex_vnni(cpu_isa()))
            cross_heads_quads_avx2(queries, hypotheses, view, audio.d_head, out, head_begin, head_end);
        else
            cross_heads_quads_avx512(queries, hypotheses, view, audio.d_head, out, head_begin, head_end);
        return;
    }
    cross_heads_int8(queries, hypotheses, view, audio.d_head, out, head_begin, head_end);
}

bool audio_keys_in_quads(int64_t d_head) { return has_vnni(cpu_isa()) && d_head % 4 == 0; }

void pack_key_quads(const int8_t* keys, int64_t channels, int64_t n, uint8_t* quads) {
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t j = 0; j < n; ++j)
            quads[((c / 4) * n + j) * 4 + c % 4] = static_cast<uint8_t>(keys[c * n + j] + 128);
}

void unpack_key_quads(const uint8_t* quads, int64_t channels, int64_t n, const float* scale, float* keys) {
    for (int64_t c = 0; c < channels; ++c)
        for (int64_t j = 0; j < n; ++j)
            keys[c * n + j] = static_cast<float>(int32_t{quads[((c / 4) * n + j) * 4 + c % 4]} - 128) * scale[c];
}

namespace {

// One head of one hypothesis over its cached positions (the first `shared` from the prompt's
// row), D wide, W lanes per register: the query and the output stay in registers. The values
// are fetched while the scores are made, and the next head's keys while the values are summed:
// a step's cache is far larger than the caches, and each head reads only a short stretch of it.
template <int W, int D, typename T>
[[gnu::always_inline]] inline void attend_head_lanes(const float* q, const T* prompt_keys, const T* prompt_values,
                                                     int64_t shared, const T* keys, const T* values, int64_t length,
                                                     float* scores, float* out, const T* next_keys) {
    using Floats = typename Lanes<W>::Floats;
    constexpr int kParts = D / W;
    constexpr int64_t kRowBytes = D * int64_t(sizeof(T));
    auto load = [](const T* p, Floats& f) {
        if constexpr (std::is_same_v<T, float>)
            std::memcpy(&f, p, sizeof f);
        else
            load_lanes<W>(p, f);
    };
    for (int64_t offset = 0; offset < std::min<int64_t>(kValuesAhead, (length - shared) * kRowBytes); offset += kLine)
        __builtin_prefetch(reinterpret_cast<const char*>(values + shared * D) + offset);

    Floats query[kParts];
    for (int p = 0; p < kParts; ++p) std::memcpy(&query[p], q + p * W, sizeof(Floats));
    float top = -std::numeric_limits<float>::max();
    for (int64_t j = 0; j < length; ++j) {
        const T* k = (j < shared ? prompt_keys : keys) + j * D;
        Floats acc{};
        for (int p = 0; p < kParts; ++p) {
            Floats kv;
            load(k + p * W, kv);
            acc += query[p] * kv;
        }
        float sum = 0.0f;
        for (int l = 0; l < W; ++l) sum += acc[l];
        scores[j] = sum;
        top = std::max(top, sum);
    }
    float total = 0.0f;
    for (int64_t j = 0; j < length; ++j) {
        scores[j] = exp_nonpositive(scores[j] - top);
        total += scores[j];
    }
    const auto* next_bytes = reinterpret_cast<const char*>(next_keys);
    Floats o[kParts] = {};
    for (int64_t j = 0; j < length; ++j) {
        if (next_bytes && j >= shared)
            for (int64_t offset = (j - shared) * kRowBytes; offset < (j - shared + 1) * kRowBytes; offset += kLine)
                __builtin_prefetch(next_bytes + offset);
        const T* v = (j < shared ? prompt_values : values) + j * D;
        const float w = scores[j];
        for (int p = 0; p < kParts; ++p) {
            Floats vv;
            load(v + p * W, vv);
            o[p] += w * vv;
        }
    }
    const float inv = 1.0f / total;
    for (int p = 0; p < kParts; ++p) {
        const Floats r = o[p] * inv;
        std::memcpy(out + p * W, &r, sizeof r);
    }
}

template <int W, typename T>
[[gnu::always_inline]] inline bool attend_head_fixed(const float* q, const T* prompt_keys, const T* prompt_values,
                                                     int64_t shared, const T* keys, const T* values, int64_t length,
                                                     int64_t d_head, float* scores, float* out, const T* next_keys) {
    if (d_head == 64)
        attend_head_lanes<W, 64>(q, prompt_keys, prompt_values, shared, keys, values, length, scores, out, next_keys);
    else if (d_head == 32)
        attend_head_lanes<W, 32>(q, prompt_keys, prompt_values, shared, keys, values, length, scores, out, next_keys);
    else
        return false;
    return true;
}

// One build per instruction-set level and storage type; false for a head width it has no
// build for.
#define OLVADIN_ATTEND_FIXED(NAME, T)                                                                  \
    OLVADIN_ISA_LANES_KERNEL(attend_head_fixed, bool, NAME,                                          \
                             (const float* q, const T* pk, const T* pv, int64_t shared, const T* k,  \
                              const T* v, int64_t length, int64_t d_head, float* scores, float* out, \
                              const T* next),                                                        \
                             (q, pk, pv, shared, k, v, length, d_head, scores, out, next))
OLVADIN_ATTEND_FIXED(attend_fixed_f32, float)
OLVADIN_ATTEND_FIXED(attend_fixed_bf16, uint16_t)
#undef OLVADIN_ATTEND_FIXED

template <typename T>
void self_attention(const float* qkv, int64_t qkv_stride, const int* rows, int64_t hypotheses, int64_t position,
                    const StepCache& cache, float* out, int64_t head_begin, int64_t head_end) {
    const int64_t width = cache.heads * cache.d_head;
    const int64_t head_size = cache.capacity * cache.d_head;
    const int64_t row_size = cache.heads * head_size;
    const int64_t length = position + 1;
    thread_local platform::ThreadOwned<std::vector<float>> scores_owned;
    std::vector<float>& scores = scores_owned.get();
    if (static_cast<int64_t>(scores.size()) < length) scores.resize(static_cast<size_t>(length));
    for (int64_t i = 0; i < hypotheses; ++i) {
        const float* q = qkv + i * qkv_stride;
        T* keys = static_cast<T*>(cache.keys) + rows[i] * row_size;
        T* values = static_cast<T*>(cache.values) + rows[i] * row_size;
        for (int64_t h = head_begin; h < head_end; ++h) {
            T* k_head = keys + h * head_size;
            T* v_head = values + h * head_size;
            const float* k_new = q + width + h * cache.d_head;
            const float* v_new = q + 2 * width + h * cache.d_head;
            for (int64_t c = 0; c < cache.d_head; ++c) {
                narrow_into(k_head[position * cache.d_head + c], k_new[c]);
                narrow_into(v_head[position * cache.d_head + c], v_new[c]);
            }
            const T* prompt_k = static_cast<const T*>(cache.keys) + h * head_size;
            const T* prompt_v = static_cast<const T*>(cache.values) + h * head_size;
            float* o = out + i * width + h * cache.d_head;
            // The next head's keys past the prompt: this hypothesis's next head, or the next
            // hypothesis's first.
            const T* next = nullptr;
            if (h + 1 < head_end)
                next = k_head + head_size + cache.shared * cache.d_head;
            else if (i + 1 < hypotheses)
                next = static_cast<const T*>(cache.keys) + rows[i + 1] * row_size + head_begin * head_size +
                       cache.shared * cache.d_head;
            const float* qh = q + h * cache.d_head;
            if constexpr (std::is_same_v<T, float>) {
                if (!attend_fixed_f32(qh, prompt_k, prompt_v, cache.shared, k_head, v_head, length, cache.d_head,
                                      scores.data(), o, next))
                    attend_head_f32(qh, prompt_k, prompt_v, cache.shared, k_head, v_head, length, cache.d_head,
                                    scores.data(), o);
            } else {
                if (!attend_fixed_bf16(qh, prompt_k, prompt_v, cache.shared, k_head, v_head, length, cache.d_head,
                                       scores.data(), o, next))
                    attend_head_bf16(qh, prompt_k, prompt_v, cache.shared, k_head, v_head, length, cache.d_head,
                                     scores.data(), o);
            }
        }
    }
}

}  // namespace

void step_self_attention(const float* qkv, int64_t qkv_stride, const int* rows, int64_t hypotheses,
                         int64_t position, const StepCache& cache, float* out, int64_t head_begin,
                         int64_t head_end) {
    if (cache.bf16)
        self_attention<uint16_t>(qkv, qkv_stride, rows, hypotheses, position, cache, out, head_begin, head_end);
    else
        self_attention<float>(qkv, qkv_stride, rows, hypotheses, position, cache, out, head_begin, head_end);
}

}  // namespace olvadin::speech::nn
