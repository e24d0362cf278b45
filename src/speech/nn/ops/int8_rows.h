// Integer products of a few rows (a decoder step's hypotheses) against int8 weights, for a
// decoder step. The library's kernels spend more on repacking the weights (or on their
// set-up) than on the product when the rows are this few; these read each weight once, in
// order, fetched ahead, with all rows' accumulators in registers.
#pragma once

#include <cstdint>

namespace olvadin::speech::nn {

// Weights kept row by row, (n, k): sums[r * ldc + j] = sum over i of x[r * k + i] * w[j * k + i],
// for r < rows and j < n; exact. The weights are codes -127..127 (never -128).
//
// x: codes 0..127 (7 bits): AVX2 adds each pair of 8-bit products in 16 bits, which
// 127 * 127 * 2 = 32258 cannot overflow. Needs AVX2 (see Isa).
void int8_rows_product(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                       int64_t ldc);
// x: signed codes -127..127 (8 bits less one value): each x takes its weight's sign, so that
// AVX2's unsigned-by-signed product multiplies |w| by +-x, still within 16 bits per pair. One
// more instruction per 32 products than the 7-bit form. Needs AVX2.
void int8_rows_product_signed(const int8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                              int64_t ldc);
// x: codes 0..255, with AVX-VNNI's 256-bit products (four of them into each 32-bit lane).
// Needs AVX-VNNI (Isa::avx2_vnni itself: the AVX-512 levels need not have it).
void int8_rows_product_avx_vnni(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n,
                                int32_t* sums, int64_t ldc);

// The same over weights in the library's VNNI layout for a (k, n) s8 matrix: 64 x 64 blocks,
// each column block's k/64 blocks one after another, and inside a block groups of four k
// values for each of the 64 columns (index ((i % 64) / 4) * 256 + (j % 64) * 4 + i % 4). x:
// codes 0..255 (VNNI sums four 8-bit products in 32 bits, exact). k a multiple of 64; n need
// not be (the last block's padding columns are not written). Needs AVX-512 VNNI (see Isa). At
// avx2_vnni the library keeps its weights unblocked, and the layer keeps them row by row for
// int8_rows_product_avx_vnni() instead.
void int8_rows_product_vnni(const uint8_t* x, int64_t rows, int64_t k, const int8_t* w, int64_t n, int32_t* sums,
                            int64_t ldc);

}  // namespace olvadin::speech::nn
