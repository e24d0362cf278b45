#include "speech/nn/step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace olvadin::speech::nn {
namespace {

// Accumulate in 16 lanes so the compiler can keep the sums in vector registers.
constexpr int kLanes = 16;

float dot(const float* a, const float* b, int64_t n) {
    float part[kLanes] = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int u = 0; u < kLanes; ++u) part[u] += a[i + u] * b[i + u];
    float sum = 0.0f;
    for (; i < n; ++i) sum += a[i] * b[i];
    for (float p : part) sum += p;
    return sum;
}

// One head of one hypothesis: softmax(q k^T) v over `length` cached positions.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void attend_head(const float* q, const float* keys, const float* values, int64_t length, int64_t d_head,
                 float* scores, float* out) {
    float top = -std::numeric_limits<float>::max();
    for (int64_t j = 0; j < length; ++j) {
        scores[j] = dot(q, keys + j * d_head, d_head);
        top = std::max(top, scores[j]);
    }
    float total = 0.0f;
    for (int64_t j = 0; j < length; ++j) {
        scores[j] = std::exp(scores[j] - top);
        total += scores[j];
    }
    std::fill(out, out + d_head, 0.0f);
    for (int64_t j = 0; j < length; ++j) {
        const float p = scores[j];
        const float* v = values + j * d_head;
        for (int64_t k = 0; k < d_head; ++k) out[k] += p * v[k];
    }
    const float inv = 1.0f / total;
    for (int64_t k = 0; k < d_head; ++k) out[k] *= inv;
}

}  // namespace

void step_self_attention(const float* qkv, int64_t qkv_stride, const int* rows, int64_t hypotheses,
                         int64_t position, const StepCache& cache, float* out) {
    const int64_t width = cache.heads * cache.d_head;
    const int64_t head_size = cache.capacity * cache.d_head;
    const int64_t row_size = cache.heads * head_size;
    const int64_t length = position + 1;
    thread_local std::vector<float> scores;
    if (static_cast<int64_t>(scores.size()) < length) scores.resize(static_cast<size_t>(length));
    for (int64_t i = 0; i < hypotheses; ++i) {
        const float* q = qkv + i * qkv_stride;
        float* keys = cache.keys + rows[i] * row_size;
        float* values = cache.values + rows[i] * row_size;
        for (int64_t h = 0; h < cache.heads; ++h) {
            float* k_head = keys + h * head_size;
            float* v_head = values + h * head_size;
            std::memcpy(k_head + position * cache.d_head, q + width + h * cache.d_head, cache.d_head * sizeof(float));
            std::memcpy(v_head + position * cache.d_head, q + 2 * width + h * cache.d_head, cache.d_head * sizeof(float));
            attend_head(q + h * cache.d_head, k_head, v_head, length, cache.d_head, scores.data(),
                        out + i * width + h * cache.d_head);
        }
    }
}

}  // namespace olvadin::speech::nn
