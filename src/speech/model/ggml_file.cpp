#include "speech/model/ggml_file.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>

#include "speech/model/mapped_file.h"

namespace olvadin::speech {

ModelFile ModelFile::open(const std::filesystem::path& path) {
    ModelFile m;
    m.path_ = path;
    auto file = std::make_shared<const MappedFile>(path);
    m.file_ = file;
    GgmlIndex index = read_ggml_index(file->data(), file->size(), path);
    m.hparams_ = index.hparams;
    const int64_t n_mel = index.hparams.n_mels;
    constexpr int64_t kFftBins = 201;
    m.mel_filters_ = torch::empty({n_mel, kFftBins}, torch::kFloat32);
    std::memcpy(m.mel_filters_.data_ptr<float>(), file->data() + index.mel_filters_offset,
                sizeof(float) * static_cast<size_t>(n_mel * kFftBins));
    m.vocabulary_ = std::move(index.vocabulary);
    m.tensors_ = std::move(index.tensors);
    m.vocabulary_offset_ = index.vocabulary_offset;
    m.first_tensor_offset_ = index.first_tensor_offset;
    return m;
}

const TensorRecord& ModelFile::record(const std::string& name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end())
        model_file_error(path_, "テンソル「" + shown_tensor_name(name) + "」がありません");
    return it->second;
}

std::span<const uint8_t> ModelFile::raw_data(const std::string& name) const {
    const TensorRecord& rec = record(name);
    return {file_->data() + rec.data_offset, static_cast<size_t>(rec.data_bytes)};
}

torch::Tensor ModelFile::load_f32(const std::string& name) const {
    const TensorRecord& rec = record(name);
    torch::Tensor out = torch::empty(rec.shape, torch::kFloat32);
    const uint8_t* src = file_->data() + rec.data_offset;
    float* dst = out.data_ptr<float>();
    const int64_t n = rec.numel();
    // Chunks are whole blocks, so each starts at a block boundary in the stored bytes.
    constexpr int64_t kChunk = 64 * kBlockValues * 16;
    const int64_t n_chunks = (n + kChunk - 1) / kChunk;
    at::parallel_for(0, n_chunks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            const int64_t first = c * kChunk;
            const int64_t count = std::min(kChunk, n - first);
            decode_to_f32(rec.type, src + *stored_bytes(rec.type, first), count, dst + first);
        }
    });
    // The network keeps its own converted copy: the file's pages need not stay resident.
    file_->release(rec.data_offset, rec.data_bytes);
    return out;
}

void ModelFile::check_whisper_tensors() const {
    speech::check_whisper_tensors(hparams_, tensors_, path_);
}

}  // namespace olvadin::speech
