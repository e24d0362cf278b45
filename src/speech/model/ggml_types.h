// Element and block encodings of ggml tensors: half floats and the 32-value quantization blocks
// (q8_0, q5_0, q5_1). Pure byte-level code, shared by the model reader and the test-model writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace olvadin::speech {

// ggml tensor type codes as stored in tensor records.
// bf16 is ggml's code 30; safetensors checkpoints store it too.
enum class TensorType : int32_t { f32 = 0, f16 = 1, q5_0 = 6, q5_1 = 7, q8_0 = 8, bf16 = 30 };

// The type for a stored code; nullopt for codes we do not read (q4_*, k-quants, ...).
std::optional<TensorType> tensor_type_from_code(int32_t code);
// "f32", "f16", "bf16", "q5_0", "q5_1", "q8_0".
const char* tensor_type_name(TensorType type);

// Values per quantization block.
inline constexpr int64_t kBlockValues = 32;
// True for the block formats (q5_0, q5_1, q8_0).
bool is_block_type(TensorType type);
// Bytes of one 32-value block (22 q5_0, 24 q5_1, 34 q8_0); 0 for f32/f16.
uint64_t block_bytes(TensorType type);
// Bytes that n_values elements occupy; nullopt when n_values is negative, not a whole number
// of blocks for a block type, or the product overflows.
std::optional<uint64_t> stored_bytes(TensorType type, int64_t n_values);

// IEEE half <-> single conversions (round to nearest even; overflow gives infinity).
float f16_to_f32(uint16_t bits);
uint16_t f32_to_f16(float value);
// value rounded to the nearest half-precision number.
inline float round_to_f16(float value) { return f16_to_f32(f32_to_f16(value)); }

// Widens n_values stored elements of `type` at src (any alignment) into dst. For block types
// n_values must be a multiple of 32.
void decode_to_f32(TensorType type, const uint8_t* src, int64_t n_values, float* dst);

// Encodes n_values floats (a multiple of 32) as q8_0 blocks: per block the scale
// max|x| / 127 as a half, then round(x / scale) as int8.
void encode_q8_0(const float* src, int64_t n_values, uint8_t* dst);

}  // namespace olvadin::speech
