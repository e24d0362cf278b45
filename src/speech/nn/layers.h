// The network's building blocks: linear layers in each compute type, layer norms, and
// attention over the encoder's long sequences. Internal to the network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include "speech/nn/int8_matmul.h"
#include "speech/nn/large_pages.h"
#include "speech/nn/weight_data.h"

namespace olvadin::speech::nn {

// "(a, b, c)", for error messages.
std::string shape_text(at::IntArrayRef shape);

// Where weights go and in which form.
struct Placement {
    c10::Device device{c10::kCPU};
    c10::ScalarType dtype = c10::kFloat;
    bool int8 = false;  // int8 linear layers (CPU with VNNI only)
    bool bf16 = false;  // with int8: attention products in bf16 (CPU with AVX512-BF16 only)
    std::shared_ptr<WeightArena> arena = std::make_shared<WeightArena>();  // int8 weights' memory
    int parts = 1;  // int8 output columns in up to this many slices (see Int8Matmul)
};

// A linear layer: float weights on the device, or int8 weights for oneDNN.
class Linear {
public:
    Linear() = default;
    // The weight (out, in) is the blocks stacked, each multiplied by its scale; bias (out) or
    // undefined. quantize: int8 when the placement says so. keep_rows: see Int8Matmul.
    Linear(const std::vector<WeightRows>& blocks, const at::Tensor& bias, const Placement& where,
           bool quantize, bool keep_rows = false);
    // Float weights as they are (on the placement's device and dtype; no copy when they match).
    Linear(const at::Tensor& weight, const at::Tensor& bias, const Placement& where);

    // x: (..., in). Returns (..., out).
    at::Tensor operator()(const at::Tensor& x) const;

    bool quantized() const { return int8_.has_value(); }
    const Int8Matmul& int8() const { return *int8_; }
    const at::Tensor& weight() const { return weight_; }

private:
    at::Tensor weight_;  // (out, in); undefined when quantized
    at::Tensor bias_;    // (out) or undefined
    std::optional<Int8Matmul> int8_;
};

struct LayerNorm {
    at::Tensor weight, bias;  // (d)
    // x: (..., d). Returns (..., d); computed in float32 even for half activations.
    at::Tensor operator()(const at::Tensor& x) const;
};

// Self-attention without mask over long sequences. qkv: (batch, n, 3 * d) with query, key
// and value side by side (query and key pre-scaled). Returns (batch, n, d).
//
// Query rows are taken in blocks, so the scores of one block and head (a few hundred KB)
// are all that is ever held, never the (heads, n, n) matrices; each head runs on one thread
// against OpenMP's pool. Each row's scores and softmax are those of the full product.
// bf16: the products take bf16 operands (oneDNN; scores and softmax stay float32).
at::Tensor blocked_self_attention(const at::Tensor& qkv, int64_t heads, bool bf16 = false);

// a (batch, m, k) times b (batch, k, n), both bf16 on the CPU with any strides; returns
// (batch, m, n) float32. For products too small to be worth a float copy of their operands.
at::Tensor matmul_bf16(const at::Tensor& a, const at::Tensor& b);

}  // namespace olvadin::speech::nn
