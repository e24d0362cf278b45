// A weight as its source holds it, decoded to float32 only as the network reads it. Building
// int8 layers from a model file this way never materialises a float32 copy of the weights.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speech/tensor/tensor.h"

namespace olvadin::speech::nn {

class WeightData {
public:
    // Writes elements [first, first + count) (row-major order) to out as float32.
    using Reader = std::function<void(int64_t first, int64_t count, float* out)>;

    WeightData() = default;  // undefined: the source has no such tensor
    WeightData(std::vector<int64_t> shape, Reader read);
    // An in-memory float32 or bf16 tensor.
    static WeightData of(const Tensor& t);

    bool defined() const { return static_cast<bool>(read_); }
    const std::vector<int64_t>& shape() const { return shape_; }
    int64_t numel() const;
    void read(int64_t first, int64_t count, float* out) const { read_(first, count, out); }
    // All of it as a float32 tensor, decoded in parallel.
    Tensor to_tensor() const;

private:
    std::vector<int64_t> shape_;
    Reader read_;
};

// Rows of a (rows, cols) weight, each value multiplied by scale as it is read; layers stack
// several of these (query, key and value in one product).
struct WeightRows {
    WeightData data;
    double scale = 1.0;
    int64_t rows() const { return data.shape().at(0); }
    int64_t cols() const { return data.shape().at(1); }
};

}  // namespace olvadin::speech::nn
