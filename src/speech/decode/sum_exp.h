#pragma once
// The exponentials behind a log-softmax and a draw from a softmax, over a whole vocabulary row
// at every decoder step.
#include <cstddef>

namespace olvadin::speech {

// sum of exp(values[i] - shift) in double, shift no less than any value (the row's largest).
// -inf values add nothing; a NaN makes the sum NaN.
double sum_exp(const float* values, std::size_t n, double shift);

// out[i] = exp((values[i] - shift) * scale) in double for i < n, with shift as above and
// scale > 0; -inf values give 0.
void exp_scaled(const float* values, std::size_t n, double shift, double scale, double* out);

}  // namespace olvadin::speech
