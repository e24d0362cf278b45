// Reader of Whisper model files in the ggml format (ggml-<size>.bin): hyper-parameters, mel
// filters, vocabulary and named tensors. Every read is bounds-checked; a truncated, foreign or
// inconsistent file gives ModelFileError naming the file and the problem. The file is
// memory-mapped and tensors are decoded on demand, so a large model is never held twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <torch/types.h>

#include "speech/model/ggml_types.h"

namespace olvadin::speech {

class MappedFile;

struct HParams {
    int32_t n_vocab = 0;        // 51865 multilingual, 51866 large-v3, 51864 English-only
    int32_t n_audio_ctx = 0;    // encoder positions (1500)
    int32_t n_audio_state = 0;  // encoder width
    int32_t n_audio_head = 0;   // encoder attention heads
    int32_t n_audio_layer = 0;  // encoder blocks
    int32_t n_text_ctx = 0;     // decoder positions (448)
    int32_t n_text_state = 0;   // decoder width
    int32_t n_text_head = 0;    // decoder attention heads
    int32_t n_text_layer = 0;   // decoder blocks
    int32_t n_mels = 0;         // 80, or 128 for large-v3
    int32_t ftype = 0;          // as stored; ftype % 1000 is the ggml file type

    bool operator==(const HParams&) const = default;
};

struct TensorRecord {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<int64_t> shape;  // PyTorch order (the file's ne reversed)
    uint64_t data_offset = 0;    // byte offset of the data in the file
    uint64_t data_bytes = 0;     // bytes of data in the file
    int64_t numel() const;       // product of shape
};

// A tensor a Whisper network of given hparams needs.
struct ExpectedTensor {
    std::string name;            // state-dict name, e.g. "encoder.blocks.0.attn.query.weight"
    std::vector<int64_t> shape;  // PyTorch shape
};

// Throws ModelFileError naming `file` when the hparams are outside what a Whisper network can
// have (non-positive sizes, heads not dividing the width, n_mels not 80/128, n_vocab below the
// English-only 51864, an ftype we do not read).
void check_hparams(const HParams& hparams, const std::filesystem::path& file);

// Every tensor of a Whisper network, 11 + 15 * n_audio_layer + 24 * n_text_layer of them, in
// PyTorch's state_dict order.
std::vector<ExpectedTensor> whisper_tensor_layout(const HParams& hparams);

class ModelFile {
public:
    // Reads header, filters, vocabulary and the tensor directory (not the tensor data).
    static ModelFile open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    const HParams& hparams() const { return hparams_; }
    // Mel filter bank, shape (n_mel, n_fft) = (n_mels, 201), float32.
    const torch::Tensor& mel_filters() const { return mel_filters_; }
    // Raw bytes of the ordinary tokens; entry k is token id k.
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    const std::map<std::string, TensorRecord>& tensors() const { return tensors_; }
    // Byte offsets of the vocabulary block (its count field) and of the first tensor record.
    uint64_t vocabulary_offset() const { return vocabulary_offset_; }
    uint64_t first_tensor_offset() const { return first_tensor_offset_; }

    // True when the file holds a record of that name.
    bool has(const std::string& name) const { return tensors_.count(name) != 0; }
    // The record of that name; throws ModelFileError when it is missing.
    const TensorRecord& record(const std::string& name) const;
    // The stored bytes of a tensor, valid while this ModelFile (or a copy) lives.
    std::span<const uint8_t> raw_data(const std::string& name) const;
    // The named tensor as float32 in its PyTorch shape, dequantized when stored in a block
    // format. Throws ModelFileError when it is missing.
    // Shape: record(name).shape, float32, contiguous.
    torch::Tensor load_f32(const std::string& name) const;

    // Verifies that every tensor of whisper_tensor_layout(hparams()) is present with that shape;
    // ModelFileError names the first missing or misshaped tensor and the file. Extra tensors
    // are allowed.
    void check_whisper_tensors() const;

private:
    std::filesystem::path path_;
    HParams hparams_;
    torch::Tensor mel_filters_;
    std::vector<std::string> vocabulary_;
    std::map<std::string, TensorRecord> tensors_;
    uint64_t vocabulary_offset_ = 0;
    uint64_t first_tensor_offset_ = 0;
    std::shared_ptr<const MappedFile> file_;  // shared by copies; tensors are read from it
};

}  // namespace olvadin::speech
