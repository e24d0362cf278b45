// The encoder's self-attention in bf16 for CPUs with native bf16 products: one head at a time,
// its keys and values packed once for the pair-wise products, scores and outputs computed in
// register tiles. The library's products for these shapes (64-wide heads, keys read with the
// row stride of the fused query/key/value matrix) run at about half of what the CPU can do, and
// the attention is half of the encoder.
#pragma once

#include <cstdint>

namespace olvadin::speech::nn {

// Whether f32_head_attention runs heads this wide on this CPU: AVX2 without AVX-512 (the
// levels avx2 and avx2_vnni), where the library's float32 products for these shapes ran at a
// fraction of the CPU's rate.
bool f32_head_attention_supported(int64_t d_head);

// The same as bf16_head_attention (below) in float32 throughout.
void f32_head_attention(const float* q, const float* k, const float* v, int64_t stride, int64_t n,
                        int64_t d_head, float* out, int64_t out_stride);

// Whether bf16_head_attention can run heads this wide on this CPU.
bool bf16_head_attention_supported(int64_t d_head);

// One head: softmax(q kᵀ) v over n positions. q, k and v are (n, d_head) with rows `stride`
// floats apart, the query already scaled; out is (n, d_head) with rows out_stride apart. The
// operands and the probabilities are rounded to bf16 (nearest even); scores, softmax and sums
// are float32. Uses buffers of the calling thread.
void bf16_head_attention(const float* q, const float* k, const float* v, int64_t stride, int64_t n,
                         int64_t d_head, float* out, int64_t out_stride);

}  // namespace olvadin::speech::nn
