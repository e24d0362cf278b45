// Int8 linear layers on oneDNN: weights quantized once per output channel and kept in the
// layout the kernel wants; activations quantized per row on every call. The kernel only
// produces integer sums; scales, zero points and bias are applied by our own pass, so one
// oneDNN primitive per shape serves every input, and the set of primitives stays bounded
// however long the audio is.
#pragma once

#include <cstdint>
#include <memory>

#include "speech/tensor/tensor.h"

#include "speech/tensor/weight_data.h"

namespace olvadin::speech::nn {

// How this CPU (capped by OLVADIN_MAX_ISA) runs the int8 layers.
enum class Int8Form {
    none,       // no AVX2: the int8 compute type builds float32 layers
    vnni,       // 8-bit inputs: VNNI's products add in 32 bits
    seven_bit,  // AVX2, or AVX-512 without VNNI: these CPUs add pairs of 8-bit products in 16
                // bits, which saturates beyond 7-bit inputs (0..127). The encoder's inputs have
                // 7 bits; layers made with exact_inputs (the decoder's) 8 less one value: a
                // step's rows through our own product on the weights' signs, many rows through
                // two 7-bit products of the library's
};
Int8Form int8_form();
// "int8-vnni", "int8-avx2" (no VNNI) or "float32".
const char* int8_form_name(Int8Form form);
// True when this CPU has native bf16 products (AVX512-BF16 or newer); the int8 compute type
// then runs the attention products in bf16 too.
bool bf16_kernels_available();

// Symmetric int8 codes of one row: q[i] = round(row[i] / scale) with scale = max |row[i]| / 127
// (1 for a row of zeros), which is returned.
float quantize_row_int8(const float* row, int64_t k, int8_t* q);

class WeightArena;

// What a linear layer applies to its outputs as it writes them: each thread to its own part
// while it is in cache, rather than another pass over the whole output afterwards.
enum class Activation { none, gelu };

class Int8Matmul {
public:
    // The weight (out, in) is the blocks stacked on top of each other, read from their source
    // row by row as they are quantized; bias (out) float32 or undefined. Packed weights come
    // from arena (own memory when null). parts: the output columns are packed in up to that
    // many slices, which the current team (TeamScope) computes side by side. keep_rows makes
    // dequantize_row() work: it reads the packed slices, or a plain copy where their layout
    // cannot be read element by element. exact_inputs: 8-bit inputs on CPUs without VNNI too
    // (see Int8Form::seven_bit), at the cost of twice the library's products of many rows.
    Int8Matmul(const std::vector<WeightRows>& blocks, const Tensor& bias, WeightArena* arena,
               int parts = 1, bool keep_rows = false, bool exact_inputs = false);
    ~Int8Matmul();
    Int8Matmul(Int8Matmul&&) noexcept;
    Int8Matmul& operator=(Int8Matmul&&) noexcept;

    // x: (..., in) float32. Returns (..., out) float32, with `then` applied.
    Tensor operator()(const Tensor& x, Activation then = Activation::none) const;

    int64_t in_features() const;
    int64_t out_features() const;
    // Row r of the weights as float32 (dequantized), e.g. for an embedding lookup that shares
    // its table with the vocabulary product. Needs keep_rows.
    void dequantize_row(int64_t r, float* out) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace olvadin::speech::nn
