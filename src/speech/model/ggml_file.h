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
#include <utility>
#include <vector>

#include "speech/model/ggml_layout.h"
#include "speech/tensor/tensor.h"

namespace olvadin::platform {
class MappedFile;
}

namespace olvadin::speech {

using platform::MappedFile;

class ModelFile {
public:
    // Reads header, filters, vocabulary and the tensor directory (not the tensor data). A folder
    // is read as a checkpoint in the transformers layout (hf_layout.h): its config, tokenizer and
    // safetensors directory, the mel filters computed.
    static ModelFile open(const std::filesystem::path& path);

    // The file or folder the model was opened from.
    const std::filesystem::path& path() const { return path_; }
    // The file the weights are read from: the ggml file itself, or a folder's model.safetensors.
    const std::filesystem::path& weights_file() const { return weights_file_; }
    // The word-timing heads the checkpoint names itself, as (layer, head); empty when it names
    // none (ggml files never do).
    const std::vector<std::pair<int, int>>& alignment_heads() const { return alignment_heads_; }
    const HParams& hparams() const { return hparams_; }
    // Mel filter bank, shape (n_mel, n_fft) = (n_mels, 201), float32.
    const nn::Tensor& mel_filters() const { return mel_filters_; }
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
    nn::Tensor load_f32(const std::string& name) const;
    // Elements [first, first + count) of a tensor of this file, row-major, as float32 (any
    // range; block formats are decoded from the blocks that cover it). Safe to call from
    // several threads at once.
    void decode_f32(const TensorRecord& rec, int64_t first, int64_t count, float* out) const;

    // Verifies that every tensor of whisper_tensor_layout(hparams()) is present with that shape;
    // ModelFileError names the first missing or misshaped tensor and the file. Extra tensors
    // are allowed.
    void check_whisper_tensors() const;

private:
    static ModelFile open_hf_folder(const std::filesystem::path& folder);

    std::filesystem::path path_;
    std::filesystem::path weights_file_;
    std::vector<std::pair<int, int>> alignment_heads_;
    HParams hparams_;
    nn::Tensor mel_filters_;
    std::vector<std::string> vocabulary_;
    std::map<std::string, TensorRecord> tensors_;
    uint64_t vocabulary_offset_ = 0;
    uint64_t first_tensor_offset_ = 0;
    std::shared_ptr<const MappedFile> file_;  // shared by copies; tensors are read from it
};

}  // namespace olvadin::speech
