#include "speech/model/ggml_types.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace olvadin::speech {

namespace {

uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

float bits_float(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t load_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The 5-bit quant of value j (0..31) of a q5 block: 4 bits from the nibbles, the fifth from qh.
inline int q5_value(const uint8_t* qs, uint32_t qh, int j) {
    const int nibble = j < 16 ? (qs[j] & 0x0F) : (qs[j - 16] >> 4);
    return nibble | static_cast<int>(((qh >> j) & 1u) << 4);
}

}  // namespace

std::optional<TensorType> tensor_type_from_code(int32_t code) {
    switch (code) {
        case 0: return TensorType::f32;
        case 1: return TensorType::f16;
        case 6: return TensorType::q5_0;
        case 7: return TensorType::q5_1;
        case 8: return TensorType::q8_0;
        case 30: return TensorType::bf16;
        default: return std::nullopt;
    }
}

const char* tensor_type_name(TensorType type) {
    switch (type) {
        case TensorType::f32: return "f32";
        case TensorType::f16: return "f16";
        case TensorType::q5_0: return "q5_0";
        case TensorType::q5_1: return "q5_1";
        case TensorType::q8_0: return "q8_0";
        case TensorType::bf16: return "bf16";
    }
    return "?";
}

bool is_block_type(TensorType type) { return block_bytes(type) != 0; }

uint64_t block_bytes(TensorType type) {
    switch (type) {
        case TensorType::q5_0: return 2 + 4 + 16;
        case TensorType::q5_1: return 2 + 2 + 4 + 16;
        case TensorType::q8_0: return 2 + 32;
        default: return 0;
    }
}

std::optional<uint64_t> stored_bytes(TensorType type, int64_t n_values) {
    if (n_values < 0) return std::nullopt;
    const auto n = static_cast<uint64_t>(n_values);
    uint64_t per = 0;
    uint64_t count = n;
    if (is_block_type(type)) {
        if (n % kBlockValues != 0) return std::nullopt;
        per = block_bytes(type);
        count = n / kBlockValues;
    } else {
        per = type == TensorType::f32 ? 4 : 2;
    }
    if (count > std::numeric_limits<uint64_t>::max() / per) return std::nullopt;
    return count * per;
}

float f16_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
    const uint32_t exponent = (h >> 10) & 0x1F;
    const uint32_t mantissa = h & 0x3FF;
    if (exponent == 0) {
        // Zero or subnormal: mantissa * 2^-24, exact in single precision.
        const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
        return sign ? -magnitude : magnitude;
    }
    if (exponent == 31) return bits_float(sign | 0x7F800000u | (mantissa << 13));
    return bits_float(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

uint16_t f32_to_f16(float value) {
    uint32_t x = float_bits(value);
    const auto sign = static_cast<uint16_t>((x >> 16) & 0x8000);
    x &= 0x7FFFFFFFu;
    if (x >= 0x7F800000u) {  // infinity or NaN (NaN keeps a set quiet bit)
        return static_cast<uint16_t>(sign | 0x7C00 | (x > 0x7F800000u ? 0x200 | ((x >> 13) & 0x3FF) : 0));
    }
    if (x >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00);  // rounds past 65504
    if (x < 0x38800000u) {
        // Below the smallest normal half: adding 0.5 lets the FPU round to a multiple of 2^-24
        // (0.5's unit in the last place), which is the subnormal half's mantissa.
        const float shifted = bits_float(x) + 0.5f;
        return static_cast<uint16_t>(sign | (float_bits(shifted) - float_bits(0.5f)));
    }
    const uint32_t odd = (x >> 13) & 1u;
    x += 0xC8000FFFu + odd;  // rebias the exponent by -112 and round to nearest even
    return static_cast<uint16_t>(sign | (x >> 13));
}

namespace {

#if defined(__x86_64__)
// The processor's own conversion, eight values an instruction: a model's weights load several
// times faster. Exact like f16_to_f32 (only a signalling NaN comes out quiet). Returns how many
// values it converted, a multiple of eight; the caller does the rest.
[[gnu::target("avx,f16c")]] int64_t f16_blocks_to_f32_f16c(const uint8_t* src, int64_t n_values, float* dst) {
    int64_t i = 0;
    for (; i + 8 <= n_values; i += 8) {
        const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(halves));
    }
    return i;
}

// Asked of the processor directly: the compilers' feature builtins differ in the names they know.
bool f16c_usable() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    if (!(c & bit_F16C) || !(c & bit_AVX) || !(c & bit_OSXSAVE)) return false;
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;  // the system saves the vector registers it would use
}
#endif

void f16_values_to_f32(const uint8_t* src, int64_t n_values, float* dst) {
    int64_t done = 0;
#if defined(__x86_64__)
    static const bool f16c = f16c_usable();
    if (f16c) done = f16_blocks_to_f32_f16c(src, n_values, dst);
#endif
    for (int64_t i = done; i < n_values; ++i) dst[i] = f16_to_f32(load_u16(src + 2 * i));
}

}  // namespace

void decode_to_f32(TensorType type, const uint8_t* src, int64_t n_values, float* dst) {
    switch (type) {
        case TensorType::f32:
            std::memcpy(dst, src, static_cast<size_t>(n_values) * 4);
            return;
        case TensorType::f16:
            f16_values_to_f32(src, n_values, dst);
            return;
        case TensorType::bf16:
            // The upper half of a single-precision number: widening is exact.
            for (int64_t i = 0; i < n_values; ++i)
                dst[i] = bits_float(static_cast<uint32_t>(load_u16(src + 2 * i)) << 16);
            return;
        case TensorType::q8_0:
            for (int64_t b = 0; b < n_values / kBlockValues; ++b, src += 34, dst += kBlockValues) {
                const float d = f16_to_f32(load_u16(src));
                const auto* q = reinterpret_cast<const int8_t*>(src + 2);
                for (int j = 0; j < kBlockValues; ++j) dst[j] = d * static_cast<float>(q[j]);
            }
            return;
        case TensorType::q5_0:
            for (int64_t b = 0; b < n_values / kBlockValues; ++b, src += 22, dst += kBlockValues) {
                const float d = f16_to_f32(load_u16(src));
                const uint32_t qh = load_u32(src + 2);
                const uint8_t* qs = src + 6;
                for (int j = 0; j < kBlockValues; ++j)
                    dst[j] = d * static_cast<float>(q5_value(qs, qh, j) - 16);
            }
            return;
        case TensorType::q5_1:
            for (int64_t b = 0; b < n_values / kBlockValues; ++b, src += 24, dst += kBlockValues) {
                const float d = f16_to_f32(load_u16(src));
                const float m = f16_to_f32(load_u16(src + 2));
                const uint32_t qh = load_u32(src + 4);
                const uint8_t* qs = src + 8;
                for (int j = 0; j < kBlockValues; ++j)
                    dst[j] = d * static_cast<float>(q5_value(qs, qh, j)) + m;
            }
            return;
    }
}

void encode_q8_0(const float* src, int64_t n_values, uint8_t* dst) {
    for (int64_t b = 0; b < n_values / kBlockValues; ++b, src += kBlockValues, dst += 34) {
        float amax = 0.0f;
        for (int j = 0; j < kBlockValues; ++j) amax = std::max(amax, std::fabs(src[j]));
        const float d = amax / 127.0f;
        const float inverse = d != 0.0f ? 1.0f / d : 0.0f;
        const uint16_t h = f32_to_f16(d);
        dst[0] = static_cast<uint8_t>(h & 0xFF);
        dst[1] = static_cast<uint8_t>(h >> 8);
        for (int j = 0; j < kBlockValues; ++j) {
            const float q = std::round(src[j] * inverse);
            dst[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(std::clamp(q, -127.0f, 127.0f)));
        }
    }
}

}  // namespace olvadin::speech
