#include "platform/thread_exit.h"
#include "speech/nn/layers/layers.h"

#include <algorithm>
#include <cstring>

#include "speech/errors.h"
#include "speech/nn/ops/encoder_attention.h"
#include "speech/nn/ops/kernels.h"
#include "speech/tensor/bf16.h"
#include "speech/nn/ops/matmul.h"
#include "speech/nn/ops/softmax_bf16.h"
#include "speech/tensor/threads.h"

namespace olvadin::speech::nn {

Linear::Linear(const std::vector<WeightRows>& blocks, const Tensor& bias, const Placement& where, bool quantize,
               bool keep_rows) {
    if (quantize && where.int8) {
        int8_.emplace(blocks, bias, where.arena.get(), where.parts, keep_rows, where.exact_inputs);
        return;
    }
    int64_t rows = 0;
    for (const WeightRows& b : blocks) rows += b.rows();
    const int64_t cols = blocks.front().cols();
    Tensor weight = Tensor::empty({rows, cols});
    float* out = weight.data<float>();
    for (const WeightRows& b : blocks) {
        // Decoded a few rows per task, in parallel as every other weight is.
        parallel_for(0, b.rows(), 16, [&](int64_t first, int64_t end) {
            float* dst = out + first * cols;
            const int64_t n = (end - first) * cols;
            b.data.read(first * cols, n, dst);
            if (b.scale != 1.0)
                for (int64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(dst[i] * b.scale);
        });
        out += b.rows() * cols;
    }
    *this = Linear(weight, bias);
}

Linear::Linear(const Tensor& weight, const Tensor& bias) : weight_(weight.to(DType::f32)) {
    if (bias.defined()) bias_ = bias.to(DType::f32);
}

Tensor Linear::operator()(const Tensor& x_in, Activation then) const {
    if (int8_) return (*int8_)(x_in, then);
    const int64_t out_features = weight_.size(0), in_features = weight_.size(1);
    if (x_in.dim() < 1 || x_in.size(-1) != in_features)
        throw ComputeError("線形層への入力の形 " + shape_text(x_in.shape()) + " の最後の次元が " +
                           std::to_string(in_features) + " ではありません。");
    const Tensor x = x_in.to(DType::f32);
    const int64_t rows = x.numel() / in_features;
    Shape shape = x.shape();
    shape.back() = out_features;
    Tensor out = Tensor::empty(shape);
    matmul(plain(x.raw(), rows, in_features), transposed(weight_.raw(), in_features, out_features),
           plain(out.raw(), rows, out_features));
    if (bias_.defined() || then == Activation::gelu)
        parallel_for(0, rows, 64, [&](int64_t begin, int64_t end) {
            float* y = out.data<float>() + begin * out_features;
            const int64_t n = (end - begin) * out_features;
            if (bias_.defined()) add_bias(y, n, bias_.data<float>(), out_features);
            if (then == Activation::gelu) gelu(y, n);
        });
    return out;
}

Tensor LayerNorm::operator()(const Tensor& x_in) const {
    const int64_t d = weight.numel();
    if (x_in.dim() < 1 || x_in.size(-1) != d)
        throw ComputeError("正規化層への入力の形 " + shape_text(x_in.shape()) + " の最後の次元が " +
                           std::to_string(d) + " ではありません。");
    const Tensor x = x_in.to(DType::f32);
    Tensor out = Tensor::empty(x.shape());
    const int64_t rows = x.numel() / d;
    parallel_for(0, rows, 64, [&](int64_t begin, int64_t end) {
        layer_norm_rows(x.data<float>() + begin * d, end - begin, d, weight.data<float>(), bias.data<float>(),
                        out.data<float>() + begin * d);
    });
    return out;
}

Tensor pack_conv_weight(const Tensor& w_in) {
    const Tensor w = w_in.to(DType::f32);
    const int64_t c_out = w.size(0), c_in = w.size(1), taps = w.size(2);
    Tensor packed = Tensor::empty({c_out, taps * c_in});
    const float* src = w.data<float>();
    float* dst = packed.data<float>();
    for (int64_t o = 0; o < c_out; ++o)
        for (int64_t c = 0; c < c_in; ++c)
            for (int64_t k = 0; k < taps; ++k) dst[(o * taps + k) * c_in + c] = src[(o * c_in + c) * taps + k];
    return packed;
}

Tensor ConvGelu::operator()(const Tensor& x) const {
    const int64_t t = x.size(0), c_in = x.size(1), c_out = weight.size(0);
    if (weight.size(1) != 3 * c_in)
        throw ComputeError("畳み込みへの入力の形 " + shape_text(x.shape()) + " が重みの形 " +
                           shape_text(weight.shape()) + " と合いません。");
    const int64_t t_out = (t - 1) / stride + 1;
    // Each output step reads three input steps, which are consecutive rows of the time-major
    // input: the column matrix is three row copies per step, and the convolution one product.
    Tensor cols = Tensor::empty({t_out, 3 * c_in});
    const float* in = x.data<float>();
    float* c = cols.data<float>();
    const size_t row_bytes = static_cast<size_t>(c_in) * sizeof(float);
    parallel_for(0, t_out, 64, [&](int64_t begin, int64_t end) {
        for (int64_t j = begin; j < end; ++j)
            for (int64_t k = 0; k < 3; ++k) {
                const int64_t s = j * stride + k - 1;
                float* dst = c + (j * 3 + k) * c_in;
                if (s < 0 || s >= t)
                    std::memset(dst, 0, row_bytes);
                else
                    std::memcpy(dst, in + s * c_in, row_bytes);
            }
    });
    Tensor out = Tensor::empty({t_out, c_out});
    matmul(plain(cols.raw(), t_out, 3 * c_in), transposed(weight.raw(), 3 * c_in, c_out),
           plain(out.raw(), t_out, c_out));
    float* o = out.data<float>();
    parallel_for(0, t_out, 16, [&](int64_t begin, int64_t end) {
        bias_gelu(o + begin * c_out, (end - begin) * c_out, bias.data<float>(), c_out);
    });
    return out;
}

namespace {

// Query rows per block: the block's scores (rows x n floats) stay in the core's cache.
constexpr int64_t kQueryBlock = 64;
// With bf16 products the key matrix is repacked per block, so larger blocks repack it less
// often; at 128 rows the block's scores (750 KB with 1500 positions) still stay in the core's
// second-level cache until the softmax reads them (256 rows was ~9 % slower per encoder pass).
constexpr int64_t kQueryBlockBf16 = 128;

// The int8 compute type's attention: bf16 operands, float32 scores, softmax and output.
Tensor blocked_self_attention_bf16(const Tensor& qkv_f32, int64_t heads) {
    const int64_t batch = qkv_f32.size(0), n = qkv_f32.size(1), d = qkv_f32.size(2) / 3, dh = d / heads;
    if (bf16_head_attention_supported(dh)) {
        Tensor out = Tensor::empty({batch, n, d});
        parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                const int64_t b = task / heads, h = task % heads;
                const float* base = qkv_f32.data<float>() + b * n * 3 * d + h * dh;
                bf16_head_attention(base, base + d, base + 2 * d, 3 * d, n, dh,
                                    out.data<float>() + b * n * d + h * dh, d);
            }
        });
        return out;
    }
    Tensor qkv = Tensor::empty(qkv_f32.shape(), DType::bf16);
    parallel_for(0, qkv.numel(), int64_t{1} << 16, [&](int64_t begin, int64_t end) {
        to_bf16(qkv_f32.data<float>() + begin, end - begin, qkv.data<uint16_t>() + begin);
    });
    Tensor out = Tensor::empty({batch, n, d});
    parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
        thread_local platform::ThreadOwned<GrowingBuffer<float>> score_buffer_owned;
        GrowingBuffer<float>& score_buffer = score_buffer_owned.get();
        thread_local platform::ThreadOwned<GrowingBuffer<uint16_t>> prob_buffer_owned;
        GrowingBuffer<uint16_t>& prob_buffer = prob_buffer_owned.get();
        float* scores = score_buffer.get(static_cast<size_t>(kQueryBlockBf16 * n));
        uint16_t* probs = prob_buffer.get(static_cast<size_t>(kQueryBlockBf16 * n));
        for (int64_t task = begin; task < end; ++task) {
            const int64_t b = task / heads, h = task % heads;
            const uint16_t* base = qkv.data<uint16_t>() + b * n * 3 * d;
            const uint16_t* q = base + h * dh;
            const uint16_t* k = base + d + h * dh;
            const uint16_t* v = base + 2 * d + h * dh;
            float* o = out.data<float>() + b * n * d + h * dh;
            for (int64_t r0 = 0; r0 < n; r0 += kQueryBlockBf16) {
                const int64_t rows = std::min(kQueryBlockBf16, n - r0);
                matmul({q + r0 * 3 * d, rows, dh, 3 * d, 1, DType::bf16}, {k, dh, n, 1, 3 * d, DType::bf16},
                       plain(scores, rows, n));
                softmax_rows_to_bf16(scores, rows, n, probs);
                matmul(plain(probs, rows, n, DType::bf16), {v, n, dh, 3 * d, 1, DType::bf16},
                       {o + r0 * d, rows, dh, d, 1, DType::f32});
            }
        }
    });
    return out;
}

}  // namespace

Tensor blocked_self_attention(const Tensor& qkv_in, int64_t heads, bool bf16) {
    if (qkv_in.dim() != 3 || qkv_in.size(2) % (3 * heads) != 0)
        throw ComputeError("自己注意への入力の形 " + shape_text(qkv_in.shape()) + " が不正です。");
    if (bf16) return blocked_self_attention_bf16(qkv_in, heads);
    const Tensor qkv = qkv_in.to(DType::f32);
    const int64_t batch = qkv.size(0), n = qkv.size(1), d = qkv.size(2) / 3, dh = d / heads;
    Tensor out = Tensor::empty({batch, n, d});
    // AVX2 without AVX-512: our own register tiles, ahead of the library's products there.
    if (f32_head_attention_supported(dh)) {
        parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
            for (int64_t task = begin; task < end; ++task) {
                const int64_t b = task / heads, h = task % heads;
                const float* base = qkv.data<float>() + b * n * 3 * d + h * dh;
                f32_head_attention(base, base + d, base + 2 * d, 3 * d, n, dh, out.data<float>() + b * n * d + h * dh,
                                   d);
            }
        });
        return out;
    }
    // One (batch, head) pair per task; its products run on the task's thread.
    parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
        thread_local platform::ThreadOwned<GrowingBuffer<float>> score_buffer_owned;
        GrowingBuffer<float>& score_buffer = score_buffer_owned.get();
        float* scores = score_buffer.get(static_cast<size_t>(kQueryBlock * n));
        for (int64_t task = begin; task < end; ++task) {
            const int64_t b = task / heads, h = task % heads;
            const float* base = qkv.data<float>() + b * n * 3 * d;
            const float* q = base + h * dh;  // (n, dh), row stride 3d
            const float* k = base + d + h * dh;
            const float* v = base + 2 * d + h * dh;
            float* o = out.data<float>() + b * n * d + h * dh;  // row stride d
            for (int64_t r0 = 0; r0 < n; r0 += kQueryBlock) {
                const int64_t rows = std::min(kQueryBlock, n - r0);
                matmul({q + r0 * 3 * d, rows, dh, 3 * d, 1}, {k, dh, n, 1, 3 * d}, plain(scores, rows, n));
                softmax_rows(scores, rows, n);
                matmul(plain(scores, rows, n), {v, n, dh, 3 * d, 1}, {o + r0 * d, rows, dh, d, 1});
            }
        }
    });
    return out;
}

}  // namespace olvadin::speech::nn
