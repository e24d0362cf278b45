// Integer products of a few rows (a decoder step's hypotheses) against int8 weights kept row
// by row, for CPUs with AVX2 but no VNNI. The library's kernels there spend more on repacking
// the weights than on the product when the rows are this few; this one reads each weight once,
// straight from the rows the layer keeps.
#pragma once

#include <cstdint>

namespace olvadin::speech::nn {

// sums[r * ldc + j] = sum over i of x[r * k + i] * w[j * k + i], for r < rows and j < n.
// x: codes 0..127 (7 bits): AVX2 adds each pair of 8-bit products in 16 bits, which
// 127 * 127 * 2 = 32258 cannot overflow. Needs AVX2 (see Isa).
void int8_rows_product(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                       int64_t ldc);

// The same over weights in the library's VNNI layout for a (k, n) s8 matrix: 64 x 64 blocks,
// each column block's k/64 blocks one after another, and inside a block groups of four k
// values for each of the 64 columns (index ((i % 64) / 4) * 256 + (j % 64) * 4 + i % 4). x:
// codes 0..255 (VNNI sums four 8-bit products in 32 bits, exact). k a multiple of 64; n need
// not be (the last block's padding columns are not written). Needs AVX-512 VNNI (see Isa).
void int8_rows_product_vnni(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                            int64_t ldc);

}  // namespace olvadin::speech::nn
