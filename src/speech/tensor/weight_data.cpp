#include "speech/tensor/weight_data.h"

#include <algorithm>
#include <cstring>

#include "speech/errors.h"
#include "speech/tensor/threads.h"

namespace olvadin::speech::nn {

WeightData::WeightData(std::vector<int64_t> shape, Reader read) : shape_(std::move(shape)), read_(std::move(read)) {}

WeightData WeightData::of(const Tensor& t) {
    if (!t.defined()) return WeightData();
    const Tensor values = t.to(DType::f32);
    return WeightData(values.shape(), [values](int64_t first, int64_t count, float* out) {
        std::memcpy(out, values.data<float>() + first, sizeof(float) * static_cast<size_t>(count));
    });
}

int64_t WeightData::numel() const {
    int64_t n = 1;
    for (int64_t s : shape_) n *= s;
    return n;
}

Tensor WeightData::to_tensor() const {
    Tensor out = Tensor::empty(shape_, DType::f32);
    float* dst = out.data<float>();
    // Pieces of 64 Ki values: whole quantization blocks, enough work per task.
    constexpr int64_t kPiece = int64_t{1} << 16;
    const int64_t n = numel();
    parallel_for(0, (n + kPiece - 1) / kPiece, 1, [&](int64_t begin, int64_t end) {
        for (int64_t p = begin; p < end; ++p) {
            const int64_t first = p * kPiece;
            read(first, std::min(kPiece, n - first), dst + first);
        }
    });
    return out;
}

}  // namespace olvadin::speech::nn
