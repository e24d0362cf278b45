#pragma once
// Self-attention of a decoder step: one new position per hypothesis, over that hypothesis's own
// rows of the key/value cache. Written directly because the step is a few small products per
// head, where calling the tensor library costs more than the arithmetic.
#include <cstdint>

namespace olvadin::speech::nn {

struct StepCache {
    float* keys;         // (rows, heads, capacity, d_head) of one layer, contiguous
    float* values;       // the same layout
    int64_t heads;
    int64_t capacity;
    int64_t d_head;
};

// qkv: one row per hypothesis, [query | key | value], each heads x d_head (query and key
// already scaled). Stores the key and value of position `position` in cache row rows[i], then
// attends over positions 0..position of that row. out: one row of heads x d_head per hypothesis.
void step_self_attention(const float* qkv, int64_t qkv_stride, const int* rows, int64_t hypotheses,
                         int64_t position, const StepCache& cache, float* out);

}  // namespace olvadin::speech::nn
