// The network's own pieces: the step attention kernels, the team that shares a step's work,
// int8 layers packed in column slices, and the encoder's bf16 softmax. The references are
// plain loops in double.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speech/isa.h"
#include "speech/nn/ops/encoder_attention.h"
#include "speech/nn/ops/exp_nonpositive.h"
#include "speech/nn/ops/int8_matmul.h"
#include "speech/nn/ops/int8_rows.h"
#include "speech/nn/ops/kernels.h"
#include "speech/tensor/large_pages.h"
#include "speech/nn/ops/softmax_bf16.h"
#include "speech/nn/ops/step_attention.h"
#include "speech/tensor/tensor.h"
#include "speech/tensor/threads.h"
#include "tensor_diff.h"

namespace olvadin::speech::nn {
namespace {

using olvadin::testing::max_abs_diff;

// n values of N(0, scale^2).
std::vector<float> randn(std::mt19937& gen, size_t n, float scale = 1.0f) {
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = normal(gen);
    return v;
}

// The value a float becomes when stored as bf16.
float bf16_rounded(float x) { return from_bf16(to_bf16(x)); }

// Softmax of x in place.
void softmax(std::vector<double>& x) {
    const double top = *std::max_element(x.begin(), x.end());
    double sum = 0.0;
    for (double& v : x) sum += v = std::exp(v - top);
    for (double& v : x) v /= sum;
}

double max_diff(const float* got, const std::vector<double>& want) {
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double d = std::fabs(double(got[i]) - want[i]);
        if (std::isnan(d)) return INFINITY;
        worst = std::max(worst, d);
    }
    return worst;
}

// Rows (rows, width) of x in int8 over each row's largest magnitude, as the network keeps the
// audio keys and values: the codes, the scales, and the values they stand for.
struct Int8Rows {
    std::vector<int8_t> codes;
    std::vector<float> scale, values;
};
Int8Rows int8_rows(const std::vector<float>& x, int64_t rows, int64_t width) {
    Int8Rows q{std::vector<int8_t>(x.size()), std::vector<float>(static_cast<size_t>(rows)), x};
    for (int64_t r = 0; r < rows; ++r) {
        float top = 0.0f;
        for (int64_t i = 0; i < width; ++i) top = std::max(top, std::fabs(x[r * width + i]));
        q.scale[r] = top / 127.0f;
        for (int64_t i = 0; i < width; ++i) {
            q.codes[r * width + i] = static_cast<int8_t>(std::nearbyint(x[r * width + i] / q.scale[r]));
            q.values[r * width + i] = q.codes[r * width + i] * q.scale[r];
        }
    }
    return q;
}

// Every hypothesis count the kernel groups differently (alone, one group, a group and a
// remainder), both head widths and both storages (bf16; int8 with a scale per key channel and
// per value position), with the heads done in two ranges as two threads would.
TEST(StepCrossAttention, MatchesSoftmaxOfScoresTimesValues) {
    std::mt19937 gen(3);
    for (const bool int8 : {false, true})
    for (const int64_t d_head : {32, 64}) {
        for (const int64_t hypotheses : {1, 5, 7}) {
            SCOPED_TRACE(::testing::Message() << (int8 ? "int8" : "bf16") << ", d_head " << d_head
                                              << ", hypotheses " << hypotheses);
            const int64_t heads = 3, n = 1500 - 3;  // a length that leaves a ragged tail
            const std::vector<float> key_values = randn(gen, heads * d_head * n, 0.3f);
            const std::vector<float> value_values = randn(gen, heads * n * d_head);
            const Tensor keys = Tensor::of({heads, d_head, n}, key_values).to(DType::bf16);
            const Tensor values = Tensor::of({heads, n, d_head}, value_values).to(DType::bf16);
            const Int8Rows keys8 = int8_rows(key_values, heads * d_head, n);
            const Int8Rows values8 = int8_rows(value_values, heads * n, d_head);
            const std::vector<float> q = randn(gen, hypotheses * heads * d_head);  // (hypotheses, heads, d_head)

            // The values as stored.
            const Tensor kf = keys.to(DType::f32), vf = values.to(DType::f32);
            const float* k = int8 ? keys8.values.data() : kf.data<float>();
            const float* v = int8 ? values8.values.data() : vf.data<float>();
            std::vector<double> expected(static_cast<size_t>(hypotheses * heads * d_head));
            for (int64_t i = 0; i < hypotheses; ++i)
                for (int64_t h = 0; h < heads; ++h) {
                    const float* qi = q.data() + (i * heads + h) * d_head;
                    std::vector<double> p(static_cast<size_t>(n));
                    for (int64_t t = 0; t < n; ++t) {
                        double s = 0.0;
                        for (int64_t j = 0; j < d_head; ++j) s += double(qi[j]) * k[(h * d_head + j) * n + t];
                        p[static_cast<size_t>(t)] = s;
                    }
                    softmax(p);
                    for (int64_t j = 0; j < d_head; ++j) {
                        double o = 0.0;
                        for (int64_t t = 0; t < n; ++t) o += p[static_cast<size_t>(t)] * v[(h * n + t) * d_head + j];
                        expected[static_cast<size_t>((i * heads + h) * d_head + j)] = o;
                    }
                }

            std::vector<float> out(expected.size(), std::nanf(""));
            ASSERT_TRUE(step_cross_attention_supports(d_head));
            if (int8) {
                const CrossKeysValues8 audio{keys8.codes.data(), values8.codes.data(), keys8.scale.data(),
                                             values8.scale.data(), heads, n, d_head};
                step_cross_attention(q.data(), hypotheses, audio, out.data(), 0, 1);
                step_cross_attention(q.data(), hypotheses, audio, out.data(), 1, heads);
                if (audio_keys_in_quads(d_head)) {
                    // The keys in quads, and back: the same codes.
                    std::vector<uint8_t> quads(keys8.codes.size());
                    pack_key_quads(keys8.codes.data(), heads * d_head, n, quads.data());
                    std::vector<float> back(keys8.codes.size());
                    unpack_key_quads(quads.data(), heads * d_head, n, keys8.scale.data(), back.data());
                    ASSERT_EQ(back, keys8.values);
                    // Scored with 8-bit queries: each score is off by up to half a query code
                    // times the key magnitudes; the outputs here by up to 0.015.
                    CrossKeysValues8 in_quads = audio;
                    in_quads.keys = reinterpret_cast<const int8_t*>(quads.data());
                    in_quads.key_quads = true;
                    std::vector<float> quad_out(expected.size(), std::nanf(""));
                    step_cross_attention(q.data(), hypotheses, in_quads, quad_out.data(), 0, 1);
                    step_cross_attention(q.data(), hypotheses, in_quads, quad_out.data(), 1, heads);
                    EXPECT_LT(max_diff(quad_out.data(), expected), 3e-2);
                }
            } else {
                const CrossKeysValuesBf16 audio{keys.data<uint16_t>(), values.data<uint16_t>(), heads, n, d_head};
                step_cross_attention(q.data(), hypotheses, audio, out.data(), 0, 1);
                step_cross_attention(q.data(), hypotheses, audio, out.data(), 1, heads);
            }
            EXPECT_LT(max_diff(out.data(), expected), 1e-4);
        }
    }
}

// The step stores each hypothesis's new key and value in its own cache row (rounded to bf16
// to nearest even, for a bf16 cache) and attends over that row's positions; the shared prompt
// positions come from row 0 whatever the hypothesis's row.
TEST(StepSelfAttention, StoresTheNewPositionAndAttendsOverItsOwnRow) {
    std::mt19937 gen(4);
    const int64_t heads = 3, d_head = 64, capacity = 40, position = 29, width = heads * d_head;
    const int64_t cache_rows = 3, row_size = heads * capacity * d_head;
    const std::vector<int> rows = {2, 0};  // hypothesis 0 lives in row 2, hypothesis 1 in row 0
    for (const DType type : {DType::f32, DType::bf16})
        for (const int64_t shared : {int64_t{0}, int64_t{11}}) {
            SCOPED_TRACE(std::string(dtype_name(type)) + ", shared " + std::to_string(shared));
            const Shape shape = {cache_rows, heads, capacity, d_head};
            const Tensor keys = Tensor::of(shape, randn(gen, cache_rows * row_size, 0.3f)).to(type);
            const Tensor values = Tensor::of(shape, randn(gen, cache_rows * row_size)).to(type);
            const std::vector<float> qkv = randn(gen, 2 * 3 * width);  // per hypothesis [q | k | v]
            // The caches before the step, as float32 (exactly what they hold).
            const Tensor before_k = keys.to(DType::f32).clone(), before_v = values.to(DType::f32).clone();

            std::vector<float> out(static_cast<size_t>(2 * width), std::nanf(""));
            const StepCache cache{keys.raw(), values.raw(), type == DType::bf16, heads, capacity, d_head, shared};
            step_self_attention(qkv.data(), 3 * width, rows.data(), 2, position, cache, out.data(), 0, 1);
            step_self_attention(qkv.data(), 3 * width, rows.data(), 2, position, cache, out.data(), 1, heads);

            const Tensor after_k = keys.to(DType::f32).clone(), after_v = values.to(DType::f32).clone();
            auto at = [&](const Tensor& t, int64_t row, int64_t h, int64_t p) {
                return t.data<float>() + ((row * heads + h) * capacity + p) * d_head;
            };
            auto stored = [&](float x) { return type == DType::bf16 ? bf16_rounded(x) : x; };
            for (int64_t i = 0; i < 2; ++i) {
                SCOPED_TRACE(::testing::Message() << "hypothesis " << i);
                const int64_t row = rows[static_cast<size_t>(i)];
                const float* q = qkv.data() + i * 3 * width;
                const float* new_k = q + width;
                const float* new_v = q + 2 * width;
                // Positions before this one are as they were; this one holds the new key and value.
                for (int64_t h = 0; h < heads; ++h)
                    for (int64_t p = 0; p <= position; ++p)
                        for (int64_t j = 0; j < d_head; ++j) {
                            const float want_k = p < position ? at(before_k, row, h, p)[j] : stored(new_k[h * d_head + j]);
                            const float want_v = p < position ? at(before_v, row, h, p)[j] : stored(new_v[h * d_head + j]);
                            ASSERT_EQ(at(after_k, row, h, p)[j], want_k) << "head " << h << ", position " << p;
                            ASSERT_EQ(at(after_v, row, h, p)[j], want_v) << "head " << h << ", position " << p;
                        }
                // Attention over the shared prompt (row 0) and then the hypothesis's own row.
                std::vector<double> expected(static_cast<size_t>(width));
                for (int64_t h = 0; h < heads; ++h) {
                    const int64_t source_of[2] = {0, row};
                    auto source = [&](int64_t p) { return source_of[p < shared ? 0 : 1]; };
                    std::vector<double> scores(static_cast<size_t>(position + 1));
                    for (int64_t p = 0; p <= position; ++p) {
                        const float* kp = at(after_k, source(p), h, p);
                        double s = 0.0;
                        for (int64_t j = 0; j < d_head; ++j) s += double(q[h * d_head + j]) * kp[j];
                        scores[static_cast<size_t>(p)] = s;
                    }
                    softmax(scores);
                    for (int64_t j = 0; j < d_head; ++j) {
                        double o = 0.0;
                        for (int64_t p = 0; p <= position; ++p)
                            o += scores[static_cast<size_t>(p)] * at(after_v, source(p), h, p)[j];
                        expected[static_cast<size_t>(h * d_head + j)] = o;
                    }
                }
                EXPECT_LT(max_diff(out.data() + i * width, expected), 1e-5);
            }
            // Row 1 belongs to nobody this step.
            EXPECT_EQ(max_abs_diff(after_k[1], before_k[1]), 0.0);
            EXPECT_EQ(max_abs_diff(after_v[1], before_v[1]), 0.0);
        }
}

// Against the softmax in double: rows of very different spread, and lengths that leave a
// ragged tail after the vector loop.
TEST(SoftmaxBf16, MatchesSoftmaxRoundedToBf16) {
    std::mt19937 gen(5);
    for (const int64_t n : {1500, 37}) {
        SCOPED_TRACE(::testing::Message() << "n " << n);
        const float spread[4] = {0.01f, 1.0f, 8.0f, 60.0f};
        std::vector<float> scores = randn(gen, 4 * n);
        for (int64_t r = 0; r < 4; ++r)
            for (int64_t j = 0; j < n; ++j) scores[r * n + j] = scores[r * n + j] * spread[r] + 30.0f;
        std::vector<float> work = scores;
        std::vector<uint16_t> probs(static_cast<size_t>(4 * n));
        softmax_rows_to_bf16(work.data(), 4, n, probs.data());
        for (int64_t r = 0; r < 4; ++r) {
            SCOPED_TRACE(::testing::Message() << "spread " << spread[r]);
            std::vector<double> expected(scores.begin() + r * n, scores.begin() + (r + 1) * n);
            softmax(expected);
            double sum = 0.0;
            for (int64_t j = 0; j < n; ++j) {
                const double got = from_bf16(probs[static_cast<size_t>(r * n + j)]);
                const double want = expected[static_cast<size_t>(j)];
                // bf16 keeps 8 significant bits: one rounding step either way is 2^-8 of the value.
                ASSERT_LE(std::fabs(got - want), want * (1.001 / 256) + 1e-30) << "column " << j;
                sum += got;
            }
            EXPECT_LT(std::fabs(sum - 1.0), 0.02);
        }
    }
}

// One head of the encoder's bf16 attention against softmax(q kᵀ) v in double on the same
// bf16-rounded operands. The shapes leave ragged row tiles, key groups, channel registers and
// an odd position count; stride and out_stride are wider than the head, as in the encoder.
TEST(Bf16HeadAttention, MatchesSoftmaxOfScoresTimesValues) {
    if (!bf16_head_attention_supported(64)) GTEST_SKIP() << "this CPU has no native bf16 products";
    std::mt19937 gen(9);
    struct Shape {
        int64_t n, d_head;
        float spread;  // of the operands: scores of a few units, or of tens (nearly one-hot rows)
    };
    for (const Shape shape : {Shape{1, 64, 0.5f}, Shape{7, 16, 0.5f}, Shape{100, 48, 1.5f}, Shape{131, 80, 0.5f},
                              Shape{1500, 64, 0.5f}}) {
        const int64_t n = shape.n, dh = shape.d_head, stride = 3 * dh + 5, out_stride = dh + 3;
        SCOPED_TRACE(::testing::Message() << "n " << n << ", d_head " << dh);
        const std::vector<float> qkv = randn(gen, static_cast<size_t>(n * stride), shape.spread);
        const float* q = qkv.data();
        const float* k = q + dh;
        const float* v = q + 2 * dh;
        std::vector<float> out(static_cast<size_t>(n * out_stride), NAN);
        bf16_head_attention(q, k, v, stride, n, dh, out.data(), out_stride);
        double worst = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            std::vector<double> p(static_cast<size_t>(n));
            for (int64_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (int64_t c = 0; c < dh; ++c)
                    s += double(bf16_rounded(q[i * stride + c])) * bf16_rounded(k[j * stride + c]);
                p[static_cast<size_t>(j)] = s;
            }
            softmax(p);
            std::vector<double> want(static_cast<size_t>(dh), 0.0);
            for (int64_t j = 0; j < n; ++j)
                for (int64_t c = 0; c < dh; ++c)
                    want[static_cast<size_t>(c)] += p[static_cast<size_t>(j)] * bf16_rounded(v[j * stride + c]);
            worst = std::max(worst, max_diff(out.data() + i * out_stride, want));
            // The gaps between rows are not written.
            for (int64_t c = dh; c < out_stride && i + 1 < n; ++c) ASSERT_TRUE(std::isnan(out[i * out_stride + c]));
        }
        // Probabilities rounded to bf16 (2^-9 of each) over values of that spread.
        EXPECT_LT(worst, 4e-3 * shape.spread);
    }
}

// The float32 form for CPUs with AVX2 but no AVX-512 (run here under OLVADIN_MAX_ISA=avx2 and
// avx2_vnni): the same shapes, heads 16 channels wide or more, float32 throughout.
TEST(F32HeadAttention, MatchesSoftmaxOfScoresTimesValues) {
    if (!f32_head_attention_supported(64)) GTEST_SKIP() << "not an AVX2 level without AVX-512";
    EXPECT_FALSE(f32_head_attention_supported(8));
    std::mt19937 gen(10);
    struct Shape {
        int64_t n, d_head;
        float spread;
    };
    for (const Shape shape : {Shape{1, 64, 0.5f}, Shape{7, 16, 0.5f}, Shape{100, 48, 1.5f}, Shape{131, 80, 0.5f},
                              Shape{37, 32, 3.0f}, Shape{1500, 64, 0.5f}}) {
        const int64_t n = shape.n, dh = shape.d_head, stride = 3 * dh + 5, out_stride = dh + 3;
        SCOPED_TRACE(::testing::Message() << "n " << n << ", d_head " << dh);
        const std::vector<float> qkv = randn(gen, static_cast<size_t>(n * stride), shape.spread);
        const float* q = qkv.data();
        const float* k = q + dh;
        const float* v = q + 2 * dh;
        std::vector<float> out(static_cast<size_t>(n * out_stride), NAN);
        f32_head_attention(q, k, v, stride, n, dh, out.data(), out_stride);
        double worst = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            std::vector<double> p(static_cast<size_t>(n));
            for (int64_t j = 0; j < n; ++j) {
                double s = 0.0;
                for (int64_t c = 0; c < dh; ++c) s += double(q[i * stride + c]) * k[j * stride + c];
                p[static_cast<size_t>(j)] = s;
            }
            softmax(p);
            std::vector<double> want(static_cast<size_t>(dh), 0.0);
            for (int64_t j = 0; j < n; ++j)
                for (int64_t c = 0; c < dh; ++c)
                    want[static_cast<size_t>(c)] += p[static_cast<size_t>(j)] * v[j * stride + c];
            worst = std::max(worst, max_diff(out.data() + i * out_stride, want));
            for (int64_t c = dh; c < out_stride && i + 1 < n; ++c) ASSERT_TRUE(std::isnan(out[i * out_stride + c]));
        }
        EXPECT_LT(worst, 2e-5 * shape.spread * shape.spread);
    }
}

// Distance from want in units of the float spacing at want (the smallest normal spacing below it).
double ulps(double got, double want) {
    const float w = std::max(std::fabs(static_cast<float>(want)), std::numeric_limits<float>::min());
    return std::fabs(got - want) / double(std::nextafter(w, INFINITY) - w);
}

// The softmaxes' inline exponential: within 2 ulp of exp over the range a probability can come
// from, and a harmless near-zero below it (never negative, NaN or a wrapped exponent).
TEST(ExpNonpositive, MatchesExpAndStaysTinyFarBelowZero) {
    double worst = 0.0;
    auto check = [&](float x) { worst = std::max(worst, ulps(exp_nonpositive(x), std::exp(double(x)))); };
    for (float x = -87.0f; x <= 0.0f; x += 1.7e-4f) check(x);
    for (float x = -1e-3f; x < 0.0f; x = x * 0.5f + 1e-30f) check(x);  // down to the tiniest
    for (const float x : {-0.0f, -1e-45f, -1e-38f, -0.34657359f, -0.34657360f, -86.9f}) check(x);
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(exp_nonpositive(0.0f), 1.0f);
    for (const float x : {-87.5f, -100.0f, -1e30f}) {
        const float e = exp_nonpositive(x);
        EXPECT_GE(e, 0.0f) << x;
        EXPECT_LT(e, 1e-37f) << x;
    }
}

// The double version behind the decoder's log-softmax: to double's precision, and exactly 0 for
// what lies below the normal range and for -infinity (masked logits); a NaN stays NaN.
TEST(ExpNonpositive, DoubleMatchesExpAndHandlesMaskedValues) {
    double worst = 0.0;
    for (double x = -708.0; x <= 0.0; x += 7.3e-4) {
        const double want = std::exp(x);
        worst = std::max(worst, std::fabs(exp_nonpositive(x) - want) / (std::nextafter(want, INFINITY) - want));
    }
    EXPECT_LE(worst, 2.0);
    EXPECT_EQ(exp_nonpositive(0.0), 1.0);
    EXPECT_EQ(exp_nonpositive(-1e-300), 1.0);
    for (const double x : {-708.5, -1e6, -std::numeric_limits<double>::infinity()}) EXPECT_EQ(exp_nonpositive(x), 0.0) << x;
    EXPECT_TRUE(std::isnan(exp_nonpositive(std::numeric_limits<double>::quiet_NaN())));
}

// The same exponential as the softmax kernel runs it (built with fast-math, per instruction
// set): with the row's largest at 0, each probability over the first is exp of its score.
TEST(SoftmaxRows, ProbabilityRatiosAreExpOfScores) {
    constexpr int64_t n = 4001;
    std::vector<float> row(n);
    row[0] = 0.0f;
    // Down to where the probabilities (about exp(x) / 46) stay normal floats.
    for (int64_t i = 1; i < n; ++i) row[i] = -80.0f * float(i) / float(n - 1);
    std::vector<float> scores = row;
    softmax_rows(scores.data(), 1, n);
    double worst = 0.0;
    float at = 0.0f;
    for (int64_t i = 1; i < n; ++i) {
        const double e = ulps(double(scores[i]) / scores[0], std::exp(double(row[i])));
        if (e > worst) worst = e, at = row[i];
    }
    EXPECT_LE(worst, 3.0) << "at " << at;  // the exponential's 2 and one rounding of the division
}

// GELU with the exact error function, x (1 + erf(x / sqrt 2)) / 2, against the same in long
// double: within 10 ulp of the result (9.2 measured, near 0 and at -1 to -2), the negative side
// included, where it is the tiny x erfc(|x| / sqrt 2) / 2 (float's 1 + erf, rounded to 2^-24
// before it shrinks, was off by 4096 ulp at -4 and by everything below); negligible where the
// exponential runs out.
TEST(Gelu, MatchesExactGeluToFloatPrecision) {
    std::vector<float> xs;
    // From where x erfc(|x| / sqrt 2) / 2 is still a normal float after its parts (-12.5).
    for (float x = -12.5f; x <= 13.0f; x += 3.1e-4f) xs.push_back(x);
    for (float x = 1e-3f; x > 1e-37f; x *= 0.37f) {
        xs.push_back(x);
        xs.push_back(-x);
    }
    for (const float x : {0.0f, 1e-45f, 0.70710678f, -0.75179f, 1.0e4f, 3e38f}) xs.push_back(x);
    std::vector<float> got = xs;
    gelu(got.data(), static_cast<int64_t>(got.size()));
    double worst = 0.0;
    float at = 0.0f;
    for (size_t i = 0; i < xs.size(); ++i) {
        const long double x = xs[i];
        const long double want = 0.5L * x * std::erfc(-x / std::sqrt(2.0L));
        const double e = ulps(got[i], double(want));
        if (e > worst) worst = e, at = xs[i];
    }
    EXPECT_LE(worst, 10.0) << "at x = " << at;
    EXPECT_EQ(got[xs.size() - 1], 3e38f);
    // Far down the negative side the result is zero to float's eyes, whatever the input.
    std::vector<float> far = {-13.0f, -20.0f, -1e4f, -1e30f};
    gelu(far.data(), static_cast<int64_t>(far.size()));
    for (const float y : far) {
        EXPECT_LE(y, 0.0f);
        EXPECT_GT(y, -1e-7f);
    }
}

// bias_gelu is GELU of the biased rows (to a rounding: the compiler may fuse the sum into the
// products differently in the two loops).
TEST(Gelu, WithBiasIsGeluOfTheSum) {
    constexpr int64_t width = 37, rows = 5;
    std::vector<float> x(width * rows), bias(width);
    std::mt19937 gen(4);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    for (float& v : x) v = normal(gen);
    for (float& v : bias) v = normal(gen);
    std::vector<float> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] + bias[i % width];
    gelu(want.data(), static_cast<int64_t>(want.size()));
    bias_gelu(x.data(), static_cast<int64_t>(x.size()), bias.data(), width);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_LE(ulps(x[i], want[i]), 4.0) << i;
}

// Huge pages only back whole aligned 2 MiB ranges: a block asked for on them must start on a
// boundary, or most of its first and last 2 MiB fault in 4 KiB at a time.
TEST(MapPages, HugeBlocksStartOnA2MiBBoundaryAndHoldTheirBytes) {
    for (const size_t bytes : {size_t{2} << 20, (size_t{5} << 20) + 3}) {
        auto* p = static_cast<unsigned char*>(map_pages(bytes, true));
        ASSERT_NE(p, nullptr);
#if defined(__linux__)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (size_t{2} << 20), 0u) << bytes << " bytes";
#endif
        p[0] = 1;
        p[bytes - 1] = 2;
        EXPECT_EQ(p[0] + p[bytes - 1], 3);
        unmap_pages(p, bytes, true);
    }
}

TEST(Team, RunsEachJobOnceAndPassesOnTheFirstError) {
    Team team(2);
    ASSERT_EQ(team.size(), 2);
    for (const int count : {1, 2, 7}) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        team.run(count, [&](int j) { ++runs[static_cast<size_t>(j)]; });
        for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
    }
    // An error on a helper's share reaches the caller, and the team still works afterwards.
    EXPECT_THROW(team.run(2, [](int j) {
        if (j == 1) throw std::runtime_error("job failed");
    }),
                 std::runtime_error);
    // A job that asks the busy team for more work gets it done on its own thread.
    std::atomic<int> inner{0};
    team.run(2, [&](int) { team.run(3, [&](int) { ++inner; }); });
    EXPECT_EQ(inner.load(), 6);
}

// Helpers asleep after a gap longer than their spin take the next job, and a caller that went to
// sleep waiting for a slow helper is woken by it; thousands of quick rounds at the edge between
// spinning and sleeping lose no wake-up (a lost one would hang here).
TEST(Team, WakesSleepingHelpersAndASleepingCaller) {
    for (const int size : {2, 3}) {
        Team team(size);
        for (int round = 0; round < 3; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::vector<std::atomic<int>> runs(4);
            team.run(4, [&](int j) {
                if (j % size != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ++runs[static_cast<size_t>(j)];
            });
            for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
        }
        std::atomic<int> total{0};
        for (int round = 0; round < 3000; ++round) {
            if (round % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 150));
            team.run(size, [&](int j) {
                if (j != 0 && round % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 130));
                ++total;
            });
        }
        EXPECT_EQ(total.load(), 3000 * size);
    }
}

// Stacked, scaled blocks give the same layer as the weight built by hand, and slicing its
// columns over a team changes no output bit, for a step's few rows and for a pass's many
// (padded, and taken in chunks when sliced).
TEST(Int8Matmul, StackedBlocksAndColumnSlicesGiveTheSameProduct) {
    if (int8_form() == Int8Form::none) GTEST_SKIP() << "this CPU has no int8 kernels (AVX2 or newer)";
    std::mt19937 gen(5);
    const int64_t in = 96, out = 1024;
    const std::vector<float> a_values = randn(gen, 640 * in), b_values = randn(gen, 384 * in);
    const Tensor a = Tensor::of({640, in}, a_values), b = Tensor::of({384, in}, b_values);
    const Tensor bias = Tensor::of({out}, randn(gen, out));
    std::vector<float> joined;  // a * 0.5 on top of b
    for (float x : a_values) joined.push_back(x * 0.5f);
    joined.insert(joined.end(), b_values.begin(), b_values.end());
    const Tensor weight = Tensor::of({out, in}, joined);
    WeightArena arena;
    const Int8Matmul whole({{WeightData::of(weight)}}, bias, &arena, 1);
    const Int8Matmul stacked({{WeightData::of(a), 0.5}, {WeightData::of(b)}}, bias, &arena, 1);
    const Int8Matmul sliced({{WeightData::of(a), 0.5}, {WeightData::of(b)}}, bias, nullptr, 3);
    for (const int64_t rows : {5, 100}) {
        SCOPED_TRACE(rows);
        const Tensor x = Tensor::of({rows, in}, randn(gen, rows * in));
        const Tensor expected = whole(x);
        ASSERT_EQ(expected.shape(), (Shape{rows, out}));
        EXPECT_EQ(max_abs_diff(stacked(x), expected), 0.0);
        EXPECT_EQ(max_abs_diff(sliced(x), expected), 0.0);
        Team team(2);
        const TeamScope scope(&team);
        EXPECT_EQ(max_abs_diff(sliced(x), expected), 0.0);
        // And the product is the float one within the quantization's error.
        std::vector<double> exact(static_cast<size_t>(rows * out));
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t o = 0; o < out; ++o) {
                double s = bias.data<float>()[o];
                for (int64_t i = 0; i < in; ++i) s += double(x.data<float>()[r * in + i]) * joined[o * in + i];
                exact[static_cast<size_t>(r * out + o)] = s;
            }
        // Without VNNI the inputs have 7 bits: twice the error; 8 with exact_inputs (two of the
        // library's products for 100 rows, ours for 5).
        EXPECT_LT(max_diff(expected.data<float>(), exact), int8_form() == Int8Form::seven_bit ? 1.0 : 0.5);
        const Int8Matmul exact_inputs({{WeightData::of(weight)}}, bias, nullptr, 1, false, true);
        EXPECT_LT(max_diff(exact_inputs(x).data<float>(), exact), 0.5);
    }
}

// The few-row product of CPUs without VNNI: exact integer sums for every 7-bit input, every row
// and column count, and widths that are not a multiple of its 32-wide steps.
TEST(Int8RowsProduct, ExactForEveryShape) {
    if (cpu_isa() < Isa::avx2) GTEST_SKIP() << "this CPU has no AVX2";
    std::mt19937 gen(8);
    std::uniform_int_distribution<int> code(0, 127), weight(-127, 127);
    for (const int64_t k : {32, 40, 768}) {
        for (const int64_t rows : {1, 5, 6, 7, 13}) {
            const int64_t n = 37;
            std::vector<uint8_t> x(static_cast<size_t>(rows * k));
            std::vector<int8_t> w(static_cast<size_t>(n * k));
            for (auto& v : x) v = static_cast<uint8_t>(code(gen));
            for (auto& v : w) v = static_cast<int8_t>(weight(gen));
            // The largest 16-bit pair sums there can be, both signs.
            std::fill(x.begin(), x.begin() + k, uint8_t{127});
            std::fill(w.begin(), w.begin() + k, int8_t{127});
            std::fill(w.begin() + k, w.begin() + 2 * k, int8_t{-127});
            const int64_t ldc = n + 3;
            std::vector<int32_t> sums(static_cast<size_t>(rows * ldc), -1);
            int8_rows_product(x.data(), rows, k, w.data(), n, sums.data(), ldc);
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t j = 0; j < ldc; ++j) {
                    int32_t expected = -1;  // untouched past n
                    if (j < n) {
                        expected = 0;
                        for (int64_t i = 0; i < k; ++i) expected += x[r * k + i] * w[j * k + i];
                    }
                    ASSERT_EQ(sums[r * ldc + j], expected) << "k " << k << ", rows " << rows << ", row " << r
                                                           << ", column " << j;
                }
        }
    }
}

// The 8-bit few-row products: signed codes -127..127 on AVX2 (moved onto the weights' signs)
// and codes 0..255 with AVX-VNNI (asked of the processor, not of the cap: the kernel only needs
// the instructions), exact for every input, the extremes of both signs included.
TEST(Int8RowsProduct, EightBitFormsExactForEveryShape) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this CPU has no AVX2";
    const bool avx_vnni = __builtin_cpu_supports("avxvnni");
    std::mt19937 gen(18);
    std::uniform_int_distribution<int> code(0, 255), signed_code(-127, 127), weight(-127, 127);
    for (const int64_t k : {32, 40, 768}) {
        for (const int64_t rows : {1, 4, 5, 6, 7, 13}) {
            const int64_t n = 37;
            std::vector<uint8_t> x(static_cast<size_t>(rows * k));
            std::vector<int8_t> xs(static_cast<size_t>(rows * k));
            std::vector<int8_t> w(static_cast<size_t>(n * k));
            for (auto& v : x) v = static_cast<uint8_t>(code(gen));
            for (auto& v : xs) v = static_cast<int8_t>(signed_code(gen));
            for (auto& v : w) v = static_cast<int8_t>(weight(gen));
            // The largest pair sums there can be, both signs; the last row at the other extreme.
            std::fill(x.begin(), x.begin() + k, uint8_t{255});
            std::fill(xs.begin(), xs.begin() + k, int8_t{127});
            std::fill(xs.end() - k, xs.end(), int8_t{-127});
            std::fill(w.begin(), w.begin() + k, int8_t{127});
            std::fill(w.begin() + k, w.begin() + 2 * k, int8_t{-127});
            const int64_t ldc = n + 3;
            auto check = [&](const auto& codes, const std::vector<int32_t>& sums, const char* form) {
                for (int64_t r = 0; r < rows; ++r)
                    for (int64_t j = 0; j < ldc; ++j) {
                        int32_t expected = -1;  // untouched past n
                        if (j < n) {
                            expected = 0;
                            for (int64_t i = 0; i < k; ++i) expected += int32_t{codes[r * k + i]} * w[j * k + i];
                        }
                        ASSERT_EQ(sums[r * ldc + j], expected)
                            << form << ", k " << k << ", rows " << rows << ", row " << r << ", column " << j;
                    }
            };
            std::vector<int32_t> sums(static_cast<size_t>(rows * ldc), -1);
            int8_rows_product_signed(xs.data(), rows, k, w.data(), n, sums.data(), ldc);
            check(xs, sums, "signed");
            if (avx_vnni) {
                std::fill(sums.begin(), sums.end(), -1);
                int8_rows_product_avx_vnni(x.data(), rows, k, w.data(), n, sums.data(), ldc);
                check(x, sums, "avx-vnni");
            }
        }
    }
}

// A decoder step's few rows and a long pass's many take different kernels (ours and the
// library's; without VNNI and with exact inputs, the library's twice, on two halves of the
// codes); each row's result must not depend on which. Widths of 64 (with VNNI ours reads
// the library's blocks) and not; column slices that end inside a block.
TEST(Int8Matmul, FewRowsAndManyRowsAgree) {
    if (int8_form() == Int8Form::none) GTEST_SKIP() << "this CPU has no int8 kernels (AVX2 or newer)";
    std::mt19937 gen(9);
    for (const int64_t in : {200, 256}) {
        const int64_t out = 300;
        const Tensor w = Tensor::of({out, in}, randn(gen, out * in));
        const Tensor bias = Tensor::of({out}, randn(gen, out));
        const Tensor many = Tensor::of({40, in}, randn(gen, 40 * in));
        for (const auto& [parts, exact] : {std::pair{1, false}, {2, false}, {1, true}, {2, true}}) {
            SCOPED_TRACE(::testing::Message() << "in " << in << ", parts " << parts << ", exact " << exact);
            const Int8Matmul layer({{WeightData::of(w)}}, bias, nullptr, parts, false, exact);
            Team team(2);
            const TeamScope scope(&team);
            const Tensor all = layer(many);
            for (const int64_t rows : {1, 5, 7, 16}) {
                const Tensor few = layer(many.rows(0, rows));
                EXPECT_EQ(max_abs_diff(few, all.rows(0, rows)), 0.0) << rows << " rows";
            }
        }
    }
}

// A row read back for an embedding lookup is the row as quantized: its int8 values (rounded
// half to even, per-row scale max|w| / 127) times the scale, from whichever slice holds it.
TEST(Int8Matmul, DequantizedRowsAreTheQuantizedWeights) {
    if (int8_form() == Int8Form::none) GTEST_SKIP() << "this CPU has no int8 kernels (AVX2 or newer)";
    std::mt19937 gen(6);
    const int64_t cols = 80;
    const Tensor w = Tensor::of({1000, cols}, randn(gen, 1000 * cols));
    for (const int parts : {1, 3}) {
        SCOPED_TRACE(parts);
        const Int8Matmul table({{WeightData::of(w)}}, Tensor(), nullptr, parts, /*keep_rows=*/true);
        std::vector<float> row(static_cast<size_t>(cols));
        for (const int64_t r : {0, 1, 63, 64, 333, 511, 999}) {
            table.dequantize_row(r, row.data());
            const float* wr = w.data<float>() + r * cols;
            float largest = 0.0f;
            for (int64_t j = 0; j < cols; ++j) largest = std::max(largest, std::fabs(wr[j]));
            const float scale = largest / 127.0f;
            for (int64_t j = 0; j < cols; ++j) {
                const float expected = std::nearbyint(wr[j] / scale) * scale;  // to nearest, ties to even
                EXPECT_NEAR(row[static_cast<size_t>(j)], expected, 1e-7 + 1e-6 * std::fabs(expected))
                    << "row " << r << ", column " << j;
            }
        }
    }
}

}  // namespace
}  // namespace olvadin::speech::nn
