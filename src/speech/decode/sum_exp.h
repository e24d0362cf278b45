#pragma once
// The sum behind a log-softmax, over a whole vocabulary row at every decoder step.
#include <cstddef>

namespace olvadin::speech {

// sum of exp(values[i] - shift) in double. -inf values add nothing; a NaN makes the sum NaN.
double sum_exp(const float* values, std::size_t n, double shift);

}  // namespace olvadin::speech
