// Whole arrays between float32 and bf16, vectorised for the CPU they run on: a tensor's own
// conversion, so it lives beside the tensor rather than among the network's kernels.
#pragma once

#include <cstdint>

namespace olvadin::speech::nn {

// float32 <-> bf16 (nearest even) for n values.
void to_bf16(const float* x, int64_t n, uint16_t* out);
void from_bf16(const uint16_t* x, int64_t n, float* out);

}  // namespace olvadin::speech::nn
