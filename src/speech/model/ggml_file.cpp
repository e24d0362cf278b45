#include "platform/thread_exit.h"
#include "speech/model/ggml_file.h"

#include <algorithm>
#include <cstring>

#include "platform/mapped_file.h"
#include "platform/os_error.h"
#include "speech/errors.h"
#include "speech/model/hf_layout.h"
#include "speech/text/utf8.h"
#include "speech/tensor/threads.h"

namespace olvadin::speech {

ModelFile ModelFile::open(const std::filesystem::path& path) {
    if (is_hf_checkpoint_folder(path)) return open_hf_folder(path);
    ModelFile m;
    m.path_ = path;
    m.weights_file_ = path;
    std::shared_ptr<const MappedFile> file;
    try {
        file = std::make_shared<const MappedFile>(path);
    } catch (const platform::OsError& e) {
        throw ModelFileError("モデルファイル「" + utf8_string(path) + "」を開けません: " + e.what());
    }
    m.file_ = file;
    GgmlIndex index = read_ggml_index(file->data(), file->size(), path);
    m.hparams_ = index.hparams;
    const int64_t n_mel = index.hparams.n_mels;
    constexpr int64_t kFftBins = 201;
    m.mel_filters_ = nn::Tensor::empty({n_mel, kFftBins});
    std::memcpy(m.mel_filters_.data<float>(), file->data() + index.mel_filters_offset,
                sizeof(float) * static_cast<size_t>(n_mel * kFftBins));
    m.vocabulary_ = std::move(index.vocabulary);
    m.tensors_ = std::move(index.tensors);
    m.vocabulary_offset_ = index.vocabulary_offset;
    m.first_tensor_offset_ = index.first_tensor_offset;
    // Reading the index faulted in pages all over the file (its tensor headers lie between
    // their data, and the system maps a few pages around each); weights are read by copy.
    file->release(0, file->size());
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

void ModelFile::decode_f32(const TensorRecord& rec, int64_t first, int64_t count, float* out) const {
    if (first < 0 || count < 0 || first + count > rec.numel())
        model_file_error(path_, "テンソル「" + shown_tensor_name(rec.name) + "」の範囲外を読もうとしました");
    // Whole blocks from the one holding `first` to the one holding the last value.
    const int64_t block = is_block_type(rec.type) ? kBlockValues : 1;
    const int64_t block_first = first / block * block;
    const int64_t block_end = std::min(rec.numel(), (first + count + block - 1) / block * block);
    // Weights are decoded once each: read from the file, their bytes cost a copy; read
    // through the mapping, a page fault per 4 KiB (several times the copy).
    const uint64_t from = *stored_bytes(rec.type, block_first), to = *stored_bytes(rec.type, block_end);
    thread_local platform::ThreadOwned<std::vector<uint8_t>> bytes_owned;
    std::vector<uint8_t>& bytes = bytes_owned.get();
    bytes.resize(static_cast<size_t>(to - from));
    file_->copy(rec.data_offset + from, to - from, bytes.data());
    if (block_first == first && block_end == first + count) {
        decode_to_f32(rec.type, bytes.data(), count, out);
        return;
    }
    thread_local platform::ThreadOwned<std::vector<float>> blocks_owned;
    std::vector<float>& blocks = blocks_owned.get();
    blocks.resize(static_cast<size_t>(block_end - block_first));
    decode_to_f32(rec.type, bytes.data(), block_end - block_first, blocks.data());
    std::copy_n(blocks.data() + (first - block_first), count, out);
}

nn::Tensor ModelFile::load_f32(const std::string& name) const {
    const TensorRecord& rec = record(name);
    nn::Tensor out = nn::Tensor::empty(rec.shape);
    float* dst = out.data<float>();
    const int64_t n = rec.numel();
    // Chunks are whole blocks, so each starts at a block boundary in the stored bytes.
    constexpr int64_t kChunk = 64 * kBlockValues * 16;
    const int64_t n_chunks = (n + kChunk - 1) / kChunk;
    nn::parallel_for(0, n_chunks, 1, [&](int64_t begin, int64_t end) {
        for (int64_t c = begin; c < end; ++c) {
            const int64_t first = c * kChunk;
            decode_f32(rec, first, std::min(kChunk, n - first), dst + first);
        }
    });
    return out;
}

void ModelFile::check_whisper_tensors() const {
    speech::check_whisper_tensors(hparams_, tensors_, path_);
}

}  // namespace olvadin::speech
