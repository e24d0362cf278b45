// Matrix products through oneDNN, for operands of any row and column strides: float32 or bf16
// operands, float32 results. One primitive per shape and layout is kept for the next call.
#pragma once

#include <cstdint>

#include "speech/tensor/tensor.h"

namespace olvadin::speech::nn {

// `batch` matrices of rows x cols, element (r, c) of matrix i at
// data + i * batch_stride + r * row_stride + c * col_stride (in elements).
struct MatrixView {
    const void* data;
    int64_t rows, cols, row_stride, col_stride;
    DType type = DType::f32;
    int64_t batch = 1, batch_stride = 0;
};

// c = a * b (batch by batch). a and b are float32 or bf16 (both the same); c is float32 and
// written, not accumulated. Runs on the calling thread's OpenMP team.
void matmul(const MatrixView& a, const MatrixView& b, const MatrixView& c);

// A plain row-major matrix, or `batch` of them back to back.
inline MatrixView plain(const void* data, int64_t rows, int64_t cols, DType type = DType::f32, int64_t batch = 1) {
    return {data, rows, cols, cols, 1, type, batch, rows * cols};
}
// The transpose of a plain row-major (cols x rows) matrix.
inline MatrixView transposed(const void* data, int64_t rows, int64_t cols, DType type = DType::f32,
                             int64_t batch = 1) {
    return {data, rows, cols, 1, rows, type, batch, rows * cols};
}

}  // namespace olvadin::speech::nn
