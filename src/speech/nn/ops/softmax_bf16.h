// The encoder's attention probabilities for the bf16 products of the int8 compute type
// (implemented with the other row kernels in kernels.cpp).
#pragma once

#include <cstdint>

namespace olvadin::speech::nn {

// Softmax of each of `rows` rows of n scores, written as bf16 (rounded to nearest even) to
// probs, row after row. The scores are overwritten (they hold the exponentials afterwards).
// Scores must be finite.
void softmax_rows_to_bf16(float* scores, int64_t rows, int64_t n, uint16_t* probs);

}  // namespace olvadin::speech::nn
