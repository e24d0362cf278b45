#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "speech/model/ggml_types.h"

namespace olvadin::speech {
namespace {

TEST(HalfFloat, DecodesKnownBitPatterns) {
    struct Case {
        uint16_t bits;
        float value;
    };
    const Case cases[] = {
        {0x0000, 0.0f},           {0x3C00, 1.0f},          {0xC000, -2.0f},
        {0x3555, 0.333251953125f}, {0x7BFF, 65504.0f},      {0x0400, std::ldexp(1.0f, -14)},
        {0x0001, std::ldexp(1.0f, -24)}, {0x83FF, -std::ldexp(1023.0f, -24)},
        {0x7C00, std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) EXPECT_EQ(f16_to_f32(c.bits), c.value) << std::hex << c.bits;
    EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
    EXPECT_TRUE(std::signbit(f16_to_f32(0x8000)));
}

TEST(HalfFloat, EveryHalfSurvivesTheRoundTrip) {
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const auto h = static_cast<uint16_t>(bits);
        const float f = f16_to_f32(h);
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(f))));
            continue;
        }
        ASSERT_EQ(f32_to_f16(f), h) << "bits " << std::hex << bits;
    }
}

// A whole f16 tensor converts as each value alone does (the bulk path may use the processor's
// own instruction); an odd count exercises the tail.
TEST(HalfFloat, TensorDecodingMatchesEachValue) {
    std::vector<uint8_t> bytes;
    for (uint32_t bits = 0; bits <= 0xFFFF; ++bits) bytes.insert(bytes.end(), {uint8_t(bits), uint8_t(bits >> 8)});
    bytes.insert(bytes.end(), {0x00, 0x3C});
    const int64_t n = int64_t(bytes.size() / 2);
    std::vector<float> out(static_cast<size_t>(n));
    decode_to_f32(TensorType::f16, bytes.data(), n, out.data());
    for (int64_t i = 0; i < n; ++i) {
        const float want = f16_to_f32(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        if (std::isnan(want))
            ASSERT_TRUE(std::isnan(out[i])) << i;
        else
            ASSERT_EQ(std::memcmp(&out[i], &want, 4), 0) << "bits " << std::hex << i;
    }
}

TEST(HalfFloat, RoundsToNearestEven) {
    struct Case {
        float in;
        float out;
    };
    const float ulp1 = std::ldexp(1.0f, -10);  // spacing of halves in [1, 2)
    const float sub = std::ldexp(1.0f, -24);   // smallest subnormal half
    const Case cases[] = {
        {1.0f + ulp1 / 2, 1.0f},                  // tie, even neighbour below
        {1.0f + 3 * ulp1 / 2, 1.0f + 2 * ulp1},   // tie, even neighbour above
        {1.0f + ulp1 * 0.51f, 1.0f + ulp1},
        {65519.0f, 65504.0f},
        {65520.0f, std::numeric_limits<float>::infinity()},
        {-1e9f, -std::numeric_limits<float>::infinity()},
        {sub / 2, 0.0f},                          // tie between 0 and the smallest subnormal
        {3 * sub / 2, 2 * sub},
        {sub * 0.75f, sub},
        {std::ldexp(1.0f, -14) - sub / 4, std::ldexp(1.0f, -14)},  // subnormal rounding up to normal
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_f16(c.in), c.out) << c.in;
}

// Blocks written byte by byte from the layout: f16 scale(s), the 32 high bits, then nibbles
// (low nibble of byte j = value j, high nibble = value j + 16).
TEST(BlockDecoding, Q5_0HandMadeBlocks) {
    // d = 1.0; qh bit 0 set; qs[0] = 0x21: value 0 = 1 | 16 -> 17 - 16 = 1, value 16 = 2 -> -14;
    // every other quant is 0 -> -16.
    std::vector<uint8_t> block(22, 0);
    block[0] = 0x00, block[1] = 0x3C;
    block[2] = 0x01;
    block[6] = 0x21;
    std::vector<float> out(32);
    decode_to_f32(TensorType::q5_0, block.data(), 32, out.data());
    for (int j = 0; j < 32; ++j) {
        const float expected = j == 0 ? 1.0f : j == 16 ? -14.0f : -16.0f;
        EXPECT_EQ(out[j], expected) << j;
    }

    // Two blocks, each value j carrying quant (7 j + 3) mod 32 so every nibble and high bit
    // differs; scale 0.5 then -0.25.
    std::vector<uint8_t> blocks(44, 0);
    const uint16_t scales[2] = {0x3800, 0xB400};
    for (int b = 0; b < 2; ++b) {
        uint8_t* p = blocks.data() + 22 * b;
        p[0] = scales[b] & 0xFF, p[1] = scales[b] >> 8;
        uint32_t qh = 0;
        for (int j = 0; j < 32; ++j) {
            const int q = (7 * j + 3 + b) % 32;
            if (q & 16) qh |= 1u << j;
            p[6 + j % 16] |= static_cast<uint8_t>((q & 15) << (j < 16 ? 0 : 4));
        }
        std::memcpy(p + 2, &qh, 4);
    }
    std::vector<float> two(64);
    decode_to_f32(TensorType::q5_0, blocks.data(), 64, two.data());
    for (int b = 0; b < 2; ++b)
        for (int j = 0; j < 32; ++j)
            EXPECT_EQ(two[32 * b + j], (b == 0 ? 0.5f : -0.25f) * ((7 * j + 3 + b) % 32 - 16)) << b << "/" << j;
}

TEST(BlockDecoding, Q5_1HandMadeBlock) {
    // d = 0.25, m = -1.0; qh bit 31 and qs[15] = 0xF0: value 31 = 15 | 16 = 31 -> 6.75; value 15
    // = 0 -> -1; qs[3] = 0x0A: value 3 = 10 -> 1.5.
    std::vector<uint8_t> block(24, 0);
    block[0] = 0x00, block[1] = 0x34;
    block[2] = 0x00, block[3] = 0xBC;
    block[7] = 0x80;
    block[8 + 15] = 0xF0;
    block[8 + 3] = 0x0A;
    std::vector<float> out(32);
    decode_to_f32(TensorType::q5_1, block.data(), 32, out.data());
    for (int j = 0; j < 32; ++j) {
        const float expected = j == 31 ? 6.75f : j == 3 ? 1.5f : -1.0f;
        EXPECT_EQ(out[j], expected) << j;
    }
}

TEST(BlockDecoding, Q8_0EncodeDecodeStaysWithinHalfAStep) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 0.3f);
    std::vector<float> in(96);
    for (float& v : in) v = normal(rng);
    std::fill(in.begin() + 32, in.begin() + 64, 0.0f);  // an all-zero block must stay zero
    in[70] = -5.0f;                                      // the block's extreme maps to -127
    std::vector<uint8_t> bytes(3 * 34);
    encode_q8_0(in.data(), 96, bytes.data());
    EXPECT_EQ(static_cast<int8_t>(bytes[2 * 34 + 2 + 6]), -127);
    std::vector<float> out(96);
    decode_to_f32(TensorType::q8_0, bytes.data(), 96, out.data());
    for (int b = 0; b < 3; ++b) {
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(in[32 * b + j]));
        const float step = amax / 127.0f;
        for (int j = 0; j < 32; ++j) {
            const int i = 32 * b + j;
            EXPECT_NEAR(out[i], in[i], step * 0.5f + amax * 1e-3f) << i;
        }
    }
    for (int i = 32; i < 64; ++i) EXPECT_EQ(out[i], 0.0f);
}

TEST(BlockDecoding, StoredBytesRejectsPartialBlocksAndOverflow) {
    EXPECT_EQ(stored_bytes(TensorType::f32, 10), 40u);
    EXPECT_EQ(stored_bytes(TensorType::f16, 10), 20u);
    EXPECT_EQ(stored_bytes(TensorType::q8_0, 64), 68u);
    EXPECT_EQ(stored_bytes(TensorType::q5_0, 64), 44u);
    EXPECT_EQ(stored_bytes(TensorType::q5_1, 32), 24u);
    EXPECT_FALSE(stored_bytes(TensorType::q8_0, 48));
    EXPECT_FALSE(stored_bytes(TensorType::f32, -1));
    EXPECT_FALSE(stored_bytes(TensorType::f32, std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace olvadin::speech
