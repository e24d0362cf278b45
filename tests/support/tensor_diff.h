// The largest element-wise difference of two tensors, the measure the numeric tests compare
// against their tolerances.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/tensor/tensor.h"

namespace olvadin::testing {

// max |a - b| over all elements, computed in float32 (bf16 tensors are widened first); infinity
// when the element counts differ or a difference is NaN.
inline double max_abs_diff(const speech::nn::Tensor& a_in, const speech::nn::Tensor& b_in) {
    const speech::nn::Tensor a = a_in.to(speech::nn::DType::f32), b = b_in.to(speech::nn::DType::f32);
    if (a.numel() != b.numel()) return std::numeric_limits<double>::infinity();
    const float* x = a.data<float>();
    const float* y = b.data<float>();
    double worst = 0.0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        const double d = std::fabs(double(x[i]) - double(y[i]));
        if (std::isnan(d)) return std::numeric_limits<double>::infinity();
        worst = std::max(worst, d);
    }
    return worst;
}

}  // namespace olvadin::testing
