// Stateless element-wise and row kernels of the network, vectorised for the CPU they run on.
// Every pointer is float32, rows are contiguous; out may equal x where a kernel says so.
#pragma once

#include <cstdint>

namespace olvadin::speech::nn {

// Layer norm of each of `rows` rows of d values (epsilon 1e-5), scaled by w and shifted by b.
// out may equal x.
void layer_norm_rows(const float* x, int64_t rows, int64_t d, const float* w, const float* b, float* out);

// x * (1 + erf(x / sqrt 2)) / 2 in place: GELU with the exact error function.
void gelu(float* x, int64_t n);
// x[i] = gelu(x[i] + bias[i % width]) in place for n values (rows of `width`).
void bias_gelu(float* x, int64_t n, const float* bias, int64_t width);

// x[i] += y[i].
void add(float* x, const float* y, int64_t n);
// x[i] += bias[i % width] for rows of `width`.
void add_bias(float* x, int64_t n, const float* bias, int64_t width);

// Softmax of each of `rows` rows of n finite scores, in place. Row r uses only its first
// valid(r) = min(n, first_valid + r) columns when first_valid > 0 (a causal mask: later columns
// become 0); first_valid 0 means every column.
void softmax_rows(float* x, int64_t rows, int64_t n, int64_t first_valid = 0);

}  // namespace olvadin::speech::nn
