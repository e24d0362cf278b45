// Element statistics of the float32 tensors a model file gives, for tests that check weight
// scales and compare loaded tensors.
#pragma once

#include <cmath>
#include <cstring>
#include <numeric>
#include <span>

#include "speech/tensor/tensor.h"

namespace olvadin::testing {

// The elements of a float32 tensor, row-major.
inline std::span<const float> values(const speech::nn::Tensor& t) {
    return {t.data<float>(), static_cast<size_t>(t.numel())};
}

inline double sum_of(std::span<const float> v) { return std::accumulate(v.begin(), v.end(), 0.0); }

inline double mean_of(std::span<const float> v) { return sum_of(v) / static_cast<double>(v.size()); }

// Sample standard deviation (divided by n - 1).
inline double std_of(std::span<const float> v) {
    const double mean = mean_of(v);
    double squares = 0.0;
    for (float x : v) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(v.size() - 1));
}

// Same shape, type and bytes.
inline bool same_values(const speech::nn::Tensor& a, const speech::nn::Tensor& b) {
    return a.shape() == b.shape() && a.dtype() == b.dtype() && std::memcmp(a.raw(), b.raw(), a.nbytes()) == 0;
}

}  // namespace olvadin::testing
