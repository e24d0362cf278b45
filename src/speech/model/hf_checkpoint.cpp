// A checkpoint folder in the transformers layout opened as a ModelFile: the rest of the engine
// sees the same records, names and vocabulary as from a ggml file.
#include <string_view>

#include "platform/mapped_file.h"
#include "platform/os_error.h"
#include "speech/errors.h"
#include "speech/features/mel_filters.h"
#include "speech/model/ggml_file.h"
#include "speech/model/hf_layout.h"
#include "speech/text/utf8.h"

namespace olvadin::speech {
namespace {

// The tokenizer's JSON files are a few megabytes; config files a few kilobytes.
constexpr uint64_t kMaxJsonBytes = 64ull << 20;

std::shared_ptr<const MappedFile> map_file(const std::filesystem::path& file) {
    try {
        return std::make_shared<const MappedFile>(file);
    } catch (const platform::OsError& e) {
        throw ModelFileError("モデルファイル「" + utf8_string(file) + "」を開けません: " + e.what());
    }
}

// A small JSON file's text, kept alive by the returned mapping.
std::string_view json_text(const std::shared_ptr<const MappedFile>& mapped, const std::filesystem::path& file) {
    if (mapped->size() > kMaxJsonBytes)
        model_file_error(file, "JSON ファイルとして大きすぎます (" + std::to_string(mapped->size()) + " バイト)");
    return {reinterpret_cast<const char*>(mapped->data()), static_cast<size_t>(mapped->size())};
}

bool file_exists(const std::filesystem::path& file) {
    std::error_code ec;
    return std::filesystem::exists(file, ec);
}

}  // namespace

ModelFile ModelFile::open_hf_folder(const std::filesystem::path& folder) {
    ModelFile m;
    m.path_ = folder;
    m.weights_file_ = folder / kHfWeightsFile;

    const std::filesystem::path config_file = folder / kHfConfigFile;
    m.hparams_ = read_hf_config(json_text(map_file(config_file), config_file), config_file);

    const std::filesystem::path generation_file = folder / kHfGenerationConfigFile;
    if (file_exists(generation_file))
        m.alignment_heads_ = read_hf_alignment_heads(json_text(map_file(generation_file), generation_file),
                                                     m.hparams_, generation_file);

    const std::filesystem::path vocab_file = folder / kHfVocabFile;
    const std::filesystem::path added_file = folder / kHfAddedTokensFile;
    const std::filesystem::path tokenizer_file = folder / kHfTokenizerFile;
    if (file_exists(vocab_file) && file_exists(added_file)) {
        m.vocabulary_ = read_hf_vocabulary(json_text(map_file(vocab_file), vocab_file),
                                           json_text(map_file(added_file), added_file), m.hparams_, vocab_file,
                                           added_file);
    } else if (file_exists(tokenizer_file)) {
        m.vocabulary_ = read_hf_tokenizer_json(json_text(map_file(tokenizer_file), tokenizer_file), m.hparams_,
                                               tokenizer_file);
    } else {
        throw ModelFileError("モデルフォルダー「" + utf8_string(folder) + "」にトークナイザーのファイルがありません (" +
                             kHfVocabFile + " と " + kHfAddedTokensFile + "、または " + kHfTokenizerFile + " が必要です)");
    }

    m.file_ = map_file(m.weights_file_);
    const auto entries = read_safetensors_index(m.file_->data(), m.file_->size(), m.weights_file_);
    m.tensors_ = whisper_tensors_from_hf(entries, m.hparams_, m.weights_file_);
    // The directory says nothing of the element type of the whole; the file type records the
    // token embedding's, the largest matrix.
    m.hparams_.ftype = m.tensors_.at("decoder.token_embedding.weight").type == TensorType::f32 ? 0 : 1;
    m.mel_filters_ = whisper_mel_filters(m.hparams_.n_mels);
    // The header's pages are not needed again; weights are read by copy.
    m.file_->release(0, m.file_->size());
    return m;
}

}  // namespace olvadin::speech
