#include "speech/nn/layers.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>
#include <tuple>

#include "speech/nn/onednn.h"
#include "speech/nn/softmax_bf16.h"

namespace olvadin::speech::nn {

std::string shape_text(at::IntArrayRef shape) {
    std::ostringstream out;
    out << "(";
    for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ")";
    return out.str();
}

Linear::Linear(const std::vector<WeightRows>& blocks, const at::Tensor& bias, const Placement& where,
               bool quantize, bool keep_rows) {
    if (quantize && where.int8) {
        int8_.emplace(blocks, bias, where.arena.get(), where.parts, keep_rows);
        return;
    }
    std::vector<at::Tensor> parts;
    for (const WeightRows& b : blocks) {
        at::Tensor t = b.data.to_tensor();
        parts.push_back(b.scale == 1.0 ? t : t * b.scale);
    }
    *this = Linear(parts.size() == 1 ? parts.front() : at::cat(parts), bias, where);
}

Linear::Linear(const at::Tensor& weight, const at::Tensor& bias, const Placement& where)
    : weight_(weight.to(where.device, where.dtype).contiguous()) {
    if (bias.defined()) bias_ = bias.to(where.device, where.dtype).contiguous();
}

at::Tensor Linear::operator()(const at::Tensor& x) const {
    if (int8_) return (*int8_)(x);
    return at::linear(x, weight_, bias_);
}

at::Tensor LayerNorm::operator()(const at::Tensor& x) const {
    if (x.scalar_type() == at::kFloat) return at::layer_norm(x, {weight.size(0)}, weight, bias, 1e-5);
    return at::layer_norm(x.to(at::kFloat), {weight.size(0)}, weight, bias, 1e-5).to(x.scalar_type());
}

namespace {

// Query rows per block: the block's scores (rows x n floats) stay in the core's cache.
constexpr int64_t kQueryBlock = 64;
// With bf16 products the key matrix is repacked per block, so larger blocks repack it less
// often; at 128 rows the block's scores (750 KB with 1500 positions) still stay in the core's
// second-level cache until the softmax reads them (256 rows was ~9 % slower per encoder pass).
constexpr int64_t kQueryBlockBf16 = 128;

// A strided operand of a oneDNN product: `batch` matrices of rows x cols.
struct Operand {
    void* data;
    int64_t rows, cols, row_stride, col_stride;
    dnnl::memory::data_type type;
    int64_t batch = 1, batch_stride = 0;
    dnnl::memory::desc desc() const {
        if (batch == 1) return dnnl::memory::desc({rows, cols}, type, {row_stride, col_stride});
        return dnnl::memory::desc({batch, rows, cols}, type, {batch_stride, row_stride, col_stride});
    }
    void add_to(std::vector<int64_t>& key) const {
        key.insert(key.end(), {rows, cols, row_stride, col_stride, static_cast<int64_t>(type), batch, batch_stride});
    }
};

// c = a * b with oneDNN; one primitive per shape and layout, kept for the next window (the
// shapes are few: they follow the model's dimensions and the row blocks).
void product(const Operand& a, const Operand& b, const Operand& c) {
    static std::mutex mutex;
    static std::map<std::vector<int64_t>, SharedMatmul> primitives;
    std::vector<int64_t> key;
    a.add_to(key);
    b.add_to(key);
    c.add_to(key);
    const SharedMatmul* prim;
    {
        std::lock_guard lock(mutex);
        auto it = primitives.find(key);
        if (it == primitives.end())
            it = primitives.emplace(std::move(key), SharedMatmul(dnnl::matmul::desc(a.desc(), b.desc(), c.desc()))).first;
        prim = &it->second;
    }
    dnnl::memory ma(a.desc(), cpu_engine(), a.data), mb(b.desc(), cpu_engine(), b.data),
        mc(c.desc(), cpu_engine(), c.data);
    prim->execute({{DNNL_ARG_SRC, ma}, {DNNL_ARG_WEIGHTS, mb}, {DNNL_ARG_DST, mc}});
}

Operand bf16_operand(const at::Tensor& t) {
    return {t.data_ptr(), t.size(1), t.size(2), t.stride(1), t.stride(2), dnnl::memory::data_type::bf16,
            t.size(0), t.stride(0)};
}

// The int8 compute type's attention: bf16 operands, float32 scores, softmax and output.
at::Tensor blocked_self_attention_bf16(const at::Tensor& qkv_f32, int64_t heads) {
    using dt = dnnl::memory::data_type;
    const int64_t batch = qkv_f32.size(0), n = qkv_f32.size(1), d = qkv_f32.size(2) / 3, dh = d / heads;
    const at::Tensor qkv = qkv_f32.to(at::kBFloat16).contiguous();
    at::Tensor out = at::empty({batch, n, d}, qkv_f32.options());
    at::parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
        c10::InferenceMode guard;
        at::Tensor scores = at::empty({kQueryBlockBf16, n}, at::kFloat);
        at::Tensor probs = at::empty({kQueryBlockBf16, n}, at::kBFloat16);
        for (int64_t task = begin; task < end; ++task) {
            const int64_t b = task / heads, h = task % heads;
            auto* base = static_cast<c10::BFloat16*>(qkv[b].data_ptr());
            c10::BFloat16* q = base + h * dh;
            c10::BFloat16* k = base + d + h * dh;
            c10::BFloat16* v = base + 2 * d + h * dh;
            float* o = out[b].data_ptr<float>() + h * dh;
            for (int64_t r0 = 0; r0 < n; r0 += kQueryBlockBf16) {
                const int64_t rows = std::min(kQueryBlockBf16, n - r0);
                product({q + r0 * 3 * d, rows, dh, 3 * d, 1, dt::bf16}, {k, dh, n, 1, 3 * d, dt::bf16},
                        {scores.data_ptr(), rows, n, n, 1, dt::f32});
                softmax_rows_to_bf16(scores.data_ptr<float>(), rows, n, static_cast<uint16_t*>(probs.data_ptr()));
                product({probs.data_ptr(), rows, n, n, 1, dt::bf16}, {v, n, dh, 3 * d, 1, dt::bf16},
                        {o + r0 * d, rows, dh, d, 1, dt::f32});
            }
        }
    });
    return out;
}

// The whole (heads, n, n) product at once: for devices other than the CPU.
at::Tensor full_self_attention(const at::Tensor& qkv, int64_t heads) {
    const int64_t batch = qkv.size(0), n = qkv.size(1), d = qkv.size(2) / 3, dh = d / heads;
    at::Tensor parts = qkv.view({batch, n, 3, heads, dh}).permute({2, 0, 3, 1, 4});
    at::Tensor q = parts[0].reshape({batch * heads, n, dh});
    at::Tensor k = parts[1].reshape({batch * heads, n, dh});
    at::Tensor v = parts[2].reshape({batch * heads, n, dh});
    at::Tensor probs = at::softmax(at::bmm(q, k.transpose(1, 2)), -1, at::kFloat).to(qkv.scalar_type());
    return at::bmm(probs, v).view({batch, heads, n, dh}).permute({0, 2, 1, 3}).reshape({batch, n, d});
}

}  // namespace

at::Tensor matmul_bf16(const at::Tensor& a, const at::Tensor& b) {
    TORCH_CHECK(a.dim() == 3 && b.dim() == 3 && a.size(0) == b.size(0) && a.size(2) == b.size(1) &&
                    a.scalar_type() == at::kBFloat16 && b.scalar_type() == at::kBFloat16,
                "matmul_bf16: operands ", a.sizes(), " and ", b.sizes());
    at::Tensor c = at::empty({a.size(0), a.size(1), b.size(2)}, at::kFloat);
    product(bf16_operand(a), bf16_operand(b),
            {c.data_ptr(), c.size(1), c.size(2), c.stride(1), 1, dnnl::memory::data_type::f32, c.size(0), c.stride(0)});
    return c;
}

at::Tensor blocked_self_attention(const at::Tensor& qkv_in, int64_t heads, bool bf16) {
    if (!qkv_in.device().is_cpu() || qkv_in.scalar_type() != at::kFloat)
        return full_self_attention(qkv_in, heads);
    if (bf16) return blocked_self_attention_bf16(qkv_in.contiguous(), heads);
    const at::Tensor qkv = qkv_in.contiguous();
    const int64_t batch = qkv.size(0), n = qkv.size(1), d = qkv.size(2) / 3, dh = d / heads;
    at::Tensor out = at::empty({batch, n, d}, qkv.options());
    // One (batch, head) pair per task; BLAS runs on the task's thread.
    at::parallel_for(0, batch * heads, 1, [&](int64_t begin, int64_t end) {
        c10::InferenceMode guard;  // per thread: OpenMP's workers do not inherit it
        at::Tensor scores = at::empty({kQueryBlock, n}, qkv.options());
        at::Tensor probs = at::empty({kQueryBlock, n}, qkv.options());
        for (int64_t task = begin; task < end; ++task) {
            const int64_t b = task / heads, h = task % heads;
            const at::Tensor q = qkv[b].narrow(1, h * dh, dh);  // (n, dh), row stride 3d
            const at::Tensor k = qkv[b].narrow(1, d + h * dh, dh);
            const at::Tensor v = qkv[b].narrow(1, 2 * d + h * dh, dh);
            at::Tensor o = out[b].narrow(1, h * dh, dh);  // row stride d
            for (int64_t r0 = 0; r0 < n; r0 += kQueryBlock) {
                const int64_t rows = std::min(kQueryBlock, n - r0);
                at::Tensor s = scores.narrow(0, 0, rows);
                at::Tensor p = probs.narrow(0, 0, rows);
                at::mm_out(s, q.narrow(0, r0, rows), k.t());
                at::_softmax_out(p, s, -1, false);
                at::Tensor o_rows = o.narrow(0, r0, rows);
                at::mm_out(o_rows, p, v);
            }
        }
    });
    return out;
}

}  // namespace olvadin::speech::nn
