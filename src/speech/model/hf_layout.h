// Whisper checkpoints in Hugging Face's transformers layout, the form the publisher releases
// them in and fine-tunes are shared in: a folder with config.json, model.safetensors and the
// tokenizer's files (vocab.json with added_tokens.json, or tokenizer.json), optionally
// generation_config.json with the word-timing heads. Every byte is distrusted as in the ggml
// reader: a foreign, truncated or inconsistent file gives ModelFileError naming it. Free of the
// tensor library, so the parsers can be fuzzed on their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "speech/model/ggml_layout.h"

namespace olvadin::speech {

// The files of a checkpoint folder, by their names in it.
inline constexpr const char* kHfConfigFile = "config.json";
inline constexpr const char* kHfGenerationConfigFile = "generation_config.json";
inline constexpr const char* kHfWeightsFile = "model.safetensors";
inline constexpr const char* kHfVocabFile = "vocab.json";
inline constexpr const char* kHfAddedTokensFile = "added_tokens.json";
inline constexpr const char* kHfTokenizerFile = "tokenizer.json";

// The tensor directory of a safetensors file whose bytes are data[0, size), under the names the
// file gives them, with offsets from the start of the file. The header must be a JSON object
// whose entries have a dtype (F32, F16 or BF16 are read; other known dtypes are bounds-checked
// and listed with `readable` false), a shape and data_offsets that lie inside the data, match the
// shape's size and do not overlap.
struct SafetensorsEntry {
    TensorRecord record;   // type and shape as stored; data_offset from the start of the file
    bool readable = true;  // false: a dtype the engine does not read (integers, f64, ...)
    std::string dtype;     // as the header names it ("F32")
};
std::map<std::string, SafetensorsEntry> read_safetensors_index(const uint8_t* data, uint64_t size,
                                                               const std::filesystem::path& file);

// The network's dimensions from config.json: d_model, layers and heads of both halves,
// num_mel_bins, vocab_size, max_source_positions and max_target_positions. A config that is
// not a Whisper model's, or one whose shape the network cannot take (a feed-forward width other
// than 4 × d_model, untied output weights, other activation), is refused with the field named.
// ftype is 0 (the network is built from whatever the weights file stores).
HParams read_hf_config(std::string_view json, const std::filesystem::path& file);

// The word-timing heads generation_config.json gives ([[layer, head], ...]), each checked
// against the decoder's layers and heads; empty when the file names none.
std::vector<std::pair<int, int>> read_hf_alignment_heads(std::string_view json, const HParams& hparams,
                                                         const std::filesystem::path& file);

// The raw bytes of the ordinary tokens (entry k is token id k) from vocab.json and
// added_tokens.json: the byte-level BPE alphabet mapped back to bytes, every ordinary id present
// once, every special token where the model's vocabulary size puts it.
std::vector<std::string> read_hf_vocabulary(std::string_view vocab_json, std::string_view added_tokens_json,
                                            const HParams& hparams, const std::filesystem::path& vocab_file,
                                            const std::filesystem::path& added_tokens_file);
// The same from tokenizer.json alone (its model.vocab and added_tokens).
std::vector<std::string> read_hf_tokenizer_json(std::string_view json, const HParams& hparams,
                                                const std::filesystem::path& file);

// The weights under the names of whisper_tensor_layout(hparams), each checked for its shape and
// for a dtype the engine reads; the tensors the network does not use (the tied output
// projection) are left out. Conv biases take the layout's (d, 1) shape.
std::map<std::string, TensorRecord> whisper_tensors_from_hf(const std::map<std::string, SafetensorsEntry>& tensors,
                                                            const HParams& hparams,
                                                            const std::filesystem::path& file);

// A token's bytes written in the byte-level BPE alphabet, as vocab.json keys them: the inverse of
// what read_hf_vocabulary maps back.
std::string hf_alphabet_text(std::string_view bytes);

// The transformers name of a tensor of whisper_tensor_layout ("encoder.blocks.0.attn.query.weight"
// -> "encoder.layers.0.self_attn.q_proj.weight"), without the "model." prefix.
std::string hf_tensor_name(const std::string& whisper_name);

// True when `folder` holds a config.json: the sign of a checkpoint in this layout.
bool is_hf_checkpoint_folder(const std::filesystem::path& folder);

}  // namespace olvadin::speech
