#pragma once
// Self-attention of a decoder step: one new position per hypothesis, over that hypothesis's own
// rows of the key/value cache. Written directly because the step is a few small products per
// head, where calling the tensor library costs more than the arithmetic. Heads are handed out
// in ranges: the pieces of one step may run on different threads.
#include <cstdint>

namespace olvadin::speech::nn {

struct StepCache {
    void* keys;          // (rows, heads, capacity, d_head) of one layer, contiguous
    void* values;        // the same layout
    bool bf16;           // bf16 elements (rounded to nearest even as stored), else float32
    int64_t heads;
    int64_t capacity;
    int64_t d_head;
    // Positions 0..shared-1 are the same for every hypothesis (the prompt) and are held in row 0
    // only; the other rows hold just the positions after them.
    int64_t shared = 0;
};

// qkv: one row per hypothesis, [query | key | value], each heads x d_head (query and key
// already scaled). Stores the key and value of position `position` in cache row rows[i], then
// attends over positions 0..position: the shared ones from row 0, the rest from row rows[i].
// position must not be below cache.shared. out: one row of heads x d_head per hypothesis.
// Only heads [head_begin, head_end) are done, so threads can share the heads out.
void step_self_attention(const float* qkv, int64_t qkv_stride, const int* rows, int64_t hypotheses,
                         int64_t position, const StepCache& cache, float* out, int64_t head_begin,
                         int64_t head_end);

// The audio keys and values of one layer in bf16, as the int8 compute type keeps them.
struct CrossKeysValuesBf16 {
    const uint16_t* keys;    // (heads, d_head, n_audio): keys already scaled, transposed
    const uint16_t* values;  // (heads, n_audio, d_head)
    int64_t heads;
    int64_t n_audio;
    int64_t d_head;
};

// The same in int8, one scale per row: keys (heads, d_head, n_audio) with key_scale (heads,
// d_head), one per channel; values (heads, n_audio, d_head) with value_scale (heads, n_audio),
// one per position. Half of bf16's bytes, which is what a step waits for.
// key_quads: the keys are in quads instead (pack_key_quads), for VNNI's 8-bit products.
struct CrossKeysValues8 {
    const int8_t* keys;
    const int8_t* values;
    const float* key_scale;
    const float* value_scale;
    int64_t heads;
    int64_t n_audio;
    int64_t d_head;
    bool key_quads = false;
};

// Whether int8 audio keys of heads this wide are kept in quads on this CPU (it has VNNI, and
// the width is a multiple of 4): a step then scores them with 8-bit products of a quantized
// query, four channels at a time.
bool audio_keys_in_quads(int64_t d_head);

// Keys (channels, n) as quads: channels in groups of four, each group (n, 4), position by
// position, every code stored plus 128 (VNNI multiplies unsigned by signed bytes; the offset
// adds the same to every score of a query, which a softmax does not see). channels a multiple
// of 4.
void pack_key_quads(const int8_t* keys, int64_t channels, int64_t n, uint8_t* quads);
// And back, each channel times its scale.
void unpack_key_quads(const uint8_t* quads, int64_t channels, int64_t n, const float* scale, float* keys);

// True when step_cross_attention handles heads of this size.
bool step_cross_attention_supports(int64_t d_head);

// Cross-attention of a decoder step: every hypothesis's query (one row of heads x d_head, scaled)
// against the same audio. Written directly because the library's bf16 products for a handful
// of rows spend more on their set-up than on the arithmetic. out: one row of heads x d_head per
// hypothesis; only heads [head_begin, head_end) are done.
void step_cross_attention(const float* queries, int64_t hypotheses, const CrossKeysValuesBf16& audio, float* out,
                          int64_t head_begin, int64_t head_end);
void step_cross_attention(const float* queries, int64_t hypotheses, const CrossKeysValues8& audio, float* out,
                          int64_t head_begin, int64_t head_end);

}  // namespace olvadin::speech::nn
