// The network's own pieces: the step attention kernels, the team that shares a step's work,
// int8 layers packed in column slices, and the encoder's bf16 softmax.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/nn/int8_matmul.h"
#include "speech/nn/large_pages.h"
#include "speech/nn/softmax_bf16.h"
#include "speech/nn/step_attention.h"
#include "speech/nn/threads.h"
#include "tensor_diff.h"

namespace olvadin::speech::nn {
namespace {

using olvadin::testing::max_abs_diff;

// Every hypothesis count the kernel groups differently (alone, one group, a group and a
// remainder) and both head widths, with the heads done in two ranges as two threads would.
TEST(StepCrossAttention, MatchesSoftmaxOfScoresTimesValues) {
    c10::InferenceMode guard;
    at::manual_seed(3);
    for (const int64_t d_head : {32, 64}) {
        for (const int64_t hypotheses : {1, 5, 7}) {
            SCOPED_TRACE(::testing::Message() << "d_head " << d_head << ", hypotheses " << hypotheses);
            const int64_t heads = 3, n = 1500 - 3;  // a length that leaves a ragged tail
            const at::Tensor keys = (at::randn({heads, d_head, n}) * 0.3).to(at::kBFloat16);
            const at::Tensor values = at::randn({heads, n, d_head}).to(at::kBFloat16);
            const at::Tensor q = at::randn({hypotheses, heads, d_head});

            const at::Tensor scores = at::matmul(q.transpose(0, 1), keys.to(at::kFloat));  // (heads, hyp, n)
            const at::Tensor expected =
                at::matmul(at::softmax(scores, -1), values.to(at::kFloat)).transpose(0, 1).reshape({hypotheses, -1});

            at::Tensor out = at::full({hypotheses, heads * d_head}, std::nanf(""));
            const CrossKeysValuesBf16 audio{static_cast<const uint16_t*>(keys.data_ptr()),
                                            static_cast<const uint16_t*>(values.data_ptr()), heads, n, d_head};
            ASSERT_TRUE(step_cross_attention_supports(d_head));
            const at::Tensor queries = q.reshape({hypotheses, -1}).contiguous();
            step_cross_attention(queries.data_ptr<float>(), hypotheses, audio, out.data_ptr<float>(), 0, 1);
            step_cross_attention(queries.data_ptr<float>(), hypotheses, audio, out.data_ptr<float>(), 1, heads);
            EXPECT_LT(max_abs_diff(out, expected), 1e-4);
        }
    }
}

// The step stores each hypothesis's new key and value in its own cache row (rounded to bf16
// as the tensor library rounds, for a bf16 cache) and attends over that row's positions; the
// shared prompt positions come from row 0 whatever the hypothesis's row.
TEST(StepSelfAttention, StoresTheNewPositionAndAttendsOverItsOwnRow) {
    c10::InferenceMode guard;
    at::manual_seed(4);
    const int64_t heads = 3, d_head = 64, capacity = 40, position = 29, width = heads * d_head;
    const std::vector<int> rows = {2, 0};  // hypothesis 0 lives in row 2, hypothesis 1 in row 0
    for (const at::ScalarType type : {at::kFloat, at::kBFloat16})
        for (const int64_t shared : {int64_t{0}, int64_t{11}}) {
            SCOPED_TRACE(std::string(c10::toString(type)) + ", shared " + std::to_string(shared));
            at::Tensor keys = (at::randn({3, heads, capacity, d_head}) * 0.3).to(type);
            at::Tensor values = at::randn({3, heads, capacity, d_head}).to(type);
            const at::Tensor qkv = at::randn({2, 3 * width});
            const at::Tensor before_k = keys.clone(), before_v = values.clone();

            at::Tensor out = at::full({2, width}, std::nanf(""));
            const StepCache cache{keys.data_ptr(), values.data_ptr(), type == at::kBFloat16, heads, capacity, d_head, shared};
            step_self_attention(qkv.data_ptr<float>(), 3 * width, rows.data(), 2, position, cache, out.data_ptr<float>(), 0, 1);
            step_self_attention(qkv.data_ptr<float>(), 3 * width, rows.data(), 2, position, cache, out.data_ptr<float>(), 1, heads);

            for (int64_t i = 0; i < 2; ++i) {
                const int64_t row = rows[static_cast<size_t>(i)];
                const at::Tensor q = qkv[i].narrow(0, 0, width).view({heads, 1, d_head});
                at::Tensor k = before_k[row].clone(), v = before_v[row].clone();
                k.select(1, position).copy_(qkv[i].narrow(0, width, width).view({heads, d_head}));
                v.select(1, position).copy_(qkv[i].narrow(0, 2 * width, width).view({heads, d_head}));
                EXPECT_TRUE(at::equal(keys[row].narrow(1, 0, position + 1), k.narrow(1, 0, position + 1)));
                EXPECT_TRUE(at::equal(values[row].narrow(1, 0, position + 1), v.narrow(1, 0, position + 1)));
                k.narrow(1, 0, shared).copy_(before_k[0].narrow(1, 0, shared));
                v.narrow(1, 0, shared).copy_(before_v[0].narrow(1, 0, shared));
                const at::Tensor kf = k.narrow(1, 0, position + 1).to(at::kFloat), vf = v.narrow(1, 0, position + 1).to(at::kFloat);
                const at::Tensor expected = at::matmul(at::softmax(at::matmul(q, kf.transpose(1, 2)), -1), vf).reshape({width});
                EXPECT_LT(max_abs_diff(out[i], expected), 1e-5) << "hypothesis " << i;
            }
            // Row 1 belongs to nobody this step.
            EXPECT_TRUE(at::equal(keys[1], before_k[1]));
        }
}

// Against the tensor library's softmax rounded to bf16: rows of very different spread, and
// lengths that leave a ragged tail after the vector loop.
TEST(SoftmaxBf16, MatchesSoftmaxRoundedToBf16) {
    c10::InferenceMode guard;
    at::manual_seed(5);
    for (const int64_t n : {1500, 37}) {
        SCOPED_TRACE(::testing::Message() << "n " << n);
        const at::Tensor spread = at::tensor({0.01f, 1.0f, 8.0f, 60.0f}).unsqueeze(1);
        const at::Tensor scores = at::randn({4, n}) * spread + 30.0;
        at::Tensor work = scores.clone();
        at::Tensor probs = at::empty({4, n}, at::kBFloat16);
        softmax_rows_to_bf16(work.data_ptr<float>(), 4, n, static_cast<uint16_t*>(probs.data_ptr()));
        const at::Tensor expected = at::softmax(scores, -1);
        const at::Tensor got = probs.to(at::kFloat);
        // bf16 keeps 8 significant bits: one rounding step either way is 2^-8 of the value.
        EXPECT_TRUE(at::le((got - expected).abs(), expected * (1.001 / 256) + 1e-30).all().item<bool>())
            << max_abs_diff(got, expected);
        EXPECT_LT((got.sum(-1) - 1.0).abs().max().item<float>(), 0.02);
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

// Stacked, scaled blocks give the same layer as the weight built by hand, and slicing its
// columns over a team changes no output bit, for a step's few rows and for a pass's many
// (padded, and taken in chunks when sliced).
TEST(Int8Matmul, StackedBlocksAndColumnSlicesGiveTheSameProduct) {
    if (!int8_kernels_available()) GTEST_SKIP() << "this CPU has no int8 kernels (AVX-512 VNNI or AVX-VNNI)";
    c10::InferenceMode guard;
    at::manual_seed(5);
    const at::Tensor a = at::randn({640, 96}), b = at::randn({384, 96}), bias = at::randn({1024});
    WeightArena arena;
    const Int8Matmul whole({{WeightData::of(at::cat({a * 0.5, b}))}}, bias, &arena, 1);
    const Int8Matmul stacked({{WeightData::of(a), 0.5}, {WeightData::of(b)}}, bias, &arena, 1);
    const Int8Matmul sliced({{WeightData::of(a), 0.5}, {WeightData::of(b)}}, bias, nullptr, 3);
    for (const int64_t rows : {5, 100}) {
        SCOPED_TRACE(rows);
        const at::Tensor x = at::randn({rows, 96});
        const at::Tensor expected = whole(x);
        ASSERT_EQ(expected.sizes(), (std::vector<int64_t>{rows, 1024}));
        EXPECT_TRUE(at::equal(stacked(x), expected));
        EXPECT_TRUE(at::equal(sliced(x), expected));
        Team team(2);
        const TeamScope scope(&team);
        EXPECT_TRUE(at::equal(sliced(x), expected));
        // And the product is the float one within the quantization's error.
        EXPECT_LT(max_abs_diff(expected, at::linear(x, at::cat({a * 0.5, b}), bias)), 0.5);
    }
}

// A row read back for an embedding lookup is the row as quantized: its int8 values (rounded
// half to even, per-row scale max|w| / 127) times the scale, from whichever slice holds it.
TEST(Int8Matmul, DequantizedRowsAreTheQuantizedWeights) {
    if (!int8_kernels_available()) GTEST_SKIP() << "this CPU has no int8 kernels (AVX-512 VNNI or AVX-VNNI)";
    c10::InferenceMode guard;
    at::manual_seed(6);
    const at::Tensor w = at::randn({1000, 80});
    for (const int parts : {1, 3}) {
        SCOPED_TRACE(parts);
        const Int8Matmul table({{WeightData::of(w)}}, at::Tensor(), nullptr, parts, /*keep_rows=*/true);
        std::vector<float> row(80);
        for (const int64_t r : {0, 1, 63, 64, 333, 511, 999}) {
            table.dequantize_row(r, row.data());
            const at::Tensor scale = w[r].abs().max() / 127.0;
            const at::Tensor expected = at::round(w[r] / scale) * scale;
            EXPECT_TRUE(at::allclose(at::from_blob(row.data(), {80}), expected, 1e-6, 1e-7)) << "row " << r;
        }
    }
}

}  // namespace
}  // namespace olvadin::speech::nn
