// Writer of Whisper checkpoints in the transformers layout (config.json, model.safetensors,
// vocab.json, added_tokens.json, generation_config.json), made from a model in the ggml format:
// the same weights, vocabulary and dimensions, so the two readers can be compared value for value.
#pragma once

#include <filesystem>
#include <string>

#include "speech/model/ggml_file.h"

namespace olvadin::speech {

struct HfWriteOptions {
    TensorType type = TensorType::f32;  // f32, f16 or bf16 (bf16 rounds to nearest even)
    bool model_prefix = true;           // names under "model." as the full model saves them
    bool tokenizer_json = false;        // tokenizer.json instead of vocab.json + added_tokens.json
    bool generation_config = true;      // with the word-timing heads of the table for its size
};

// Writes the folder (created if missing) and returns it. Throws std::runtime_error when a file
// cannot be written.
std::filesystem::path write_hf_checkpoint(const ModelFile& source, const std::filesystem::path& folder,
                                          const HfWriteOptions& options = {});

// The bytes of a safetensors file holding `header_json` and `data` as they are (for tests that
// damage one or the other).
std::string safetensors_bytes(const std::string& header_json, const std::string& data);

}  // namespace olvadin::speech
