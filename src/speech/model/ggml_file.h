// Reader of Whisper model files in the ggml format (ggml-<size>.bin): hyper-parameters, mel
// filters, vocabulary and named tensors. Every read is bounds-checked; a truncated, foreign or
// inconsistent file gives ModelFileError naming the file and the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <torch/types.h>

namespace olvadin::speech {

struct HParams {
    int32_t n_vocab = 0;        // 51865 multilingual, 51866 large-v3, 51864 English-only
    int32_t n_audio_ctx = 0;    // encoder positions (1500)
    int32_t n_audio_state = 0;  // encoder width
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;     // decoder positions (448)
    int32_t n_text_state = 0;   // decoder width
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;         // 80, or 128 for large-v3
    int32_t ftype = 0;          // as stored; ftype % 1000 is the ggml file type
};

// ggml tensor type codes as stored in tensor records.
enum class TensorType : int32_t { f32 = 0, f16 = 1, q5_0 = 6, q5_1 = 7, q8_0 = 8 };

struct TensorRecord {
    std::string name;
    TensorType type = TensorType::f32;
    std::vector<int64_t> shape;  // PyTorch order (the file's ne reversed)
    uint64_t data_offset = 0;    // byte offset of the data in the file
    uint64_t data_bytes = 0;
};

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

    // True when the file holds a record of that name.
    bool has(const std::string& name) const { return tensors_.count(name) != 0; }
    // The named tensor as float32 in its PyTorch shape, dequantized when stored in a block
    // format. Throws ModelFileError when it is missing or its data lies outside the file.
    torch::Tensor load_f32(const std::string& name) const;

private:
    std::filesystem::path path_;
    HParams hparams_;
    torch::Tensor mel_filters_;
    std::vector<std::string> vocabulary_;
    std::map<std::string, TensorRecord> tensors_;
    std::shared_ptr<const std::vector<char>> bytes_;  // the whole file, read once
};

}  // namespace olvadin::speech
