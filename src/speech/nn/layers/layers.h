// The network's building blocks: linear layers in each compute type, layer norms, the
// convolution front and attention over the encoder's long sequences. Internal to the network.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "speech/nn/ops/int8_matmul.h"
#include "speech/tensor/large_pages.h"
#include "speech/tensor/tensor.h"
#include "speech/tensor/weight_data.h"

namespace olvadin::speech::nn {

// The form weights take.
struct Placement {
    bool int8 = false;  // int8 linear layers (CPU with AVX2 or newer; see Int8Form)
    // With int8: the audio keys/values and the self-attention cache are held in bf16 (our own
    // kernels widen them, any CPU), and the attention products of the encoder and of
    // multi-token passes take bf16 operands when the CPU multiplies bf16 itself.
    bool bf16_caches = false;
    bool bf16_products = false;
    // With int8: the audio keys/values in int8, a scale per row (half of bf16's reads per step).
    bool int8_audio = false;
    std::shared_ptr<WeightArena> arena = std::make_shared<WeightArena>();  // int8 weights' memory
    int parts = 1;  // int8 output columns in up to this many slices (see Int8Matmul)
    // int8 inputs in 8 bits on CPUs without VNNI too (Int8Matmul's exact_inputs): the
    // decoder's layers, whose many-row passes are short; the encoder keeps 7 bits there.
    bool exact_inputs = false;
};

// A linear layer: float32 weights, or int8 weights for oneDNN.
class Linear {
public:
    Linear() = default;
    // The weight (out, in) is the blocks stacked, each multiplied by its scale; bias (out) or
    // undefined. quantize: int8 when the placement says so. keep_rows: see Int8Matmul.
    Linear(const std::vector<WeightRows>& blocks, const Tensor& bias, const Placement& where, bool quantize,
           bool keep_rows = false);
    // Float32 weights as they are (shared, not copied).
    Linear(const Tensor& weight, const Tensor& bias);

    // x: (..., in). Returns (..., out), with `then` applied.
    Tensor operator()(const Tensor& x, Activation then = Activation::none) const;

    bool quantized() const { return int8_.has_value(); }
    const Int8Matmul& int8() const { return *int8_; }
    const Tensor& weight() const { return weight_; }

private:
    Tensor weight_;  // (out, in); undefined when quantized
    Tensor bias_;    // (out) or undefined
    std::optional<Int8Matmul> int8_;
};

struct LayerNorm {
    Tensor weight, bias;  // (d)
    // x: (..., d). Returns (..., d).
    Tensor operator()(const Tensor& x) const;
};

// A kernel-3, padding-1 convolution followed by GELU, time-major: x (t, c_in) gives
// (t_out, c_out) with t_out = (t - 1) / stride + 1. The weight is packed by pack_conv_weight.
struct ConvGelu {
    Tensor weight;  // (c_out, 3 * c_in): for each output channel, the taps of each input step
    Tensor bias;    // (c_out)
    int stride = 1;
    Tensor operator()(const Tensor& x) const;
};
// (c_out, c_in, 3) as stored in model files -> (c_out, 3 * c_in).
Tensor pack_conv_weight(const Tensor& weight);

// Self-attention without mask over long sequences. qkv: (batch, n, 3 * d) with query, key
// and value side by side (query and key pre-scaled). Returns (batch, n, d).
//
// Query rows are taken in blocks, so the scores of one block and head (a few hundred KB)
// are all that is ever held, never the (heads, n, n) matrices; each head runs on one thread
// of OpenMP's pool. Each row's scores and softmax are those of the full product.
// bf16: the products take bf16 operands (scores and softmax stay float32).
Tensor blocked_self_attention(const Tensor& qkv, int64_t heads, bool bf16 = false);

}  // namespace olvadin::speech::nn
