#pragma once
// Scans over a whole vocabulary row, which the search makes several times a step per hypothesis.
#include <cstddef>

namespace olvadin::speech {

// The largest of values[0, n), NaNs skipped; -inf when n is 0 or every value is -inf or NaN.
float max_value(const float* values, std::size_t n);

// The first i in [begin, n) with values[i] > threshold, or n when there is none.
std::size_t first_above(const float* values, std::size_t begin, std::size_t n, float threshold);

}  // namespace olvadin::speech
