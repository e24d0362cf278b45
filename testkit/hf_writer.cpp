#include "testkit/hf_writer.h"

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "speech/align/alignment_heads.h"
#include "speech/model/hf_layout.h"
#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

using nlohmann::json;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void append_values(const std::vector<float>& v, TensorType type, std::string& data) {
    for (const float f : v) {
        if (type == TensorType::f32) {
            char b[4];
            std::memcpy(b, &f, 4);
            data.append(b, 4);
        } else {
            uint16_t h = 0;
            if (type == TensorType::f16) {
                h = f32_to_f16(f);
            } else {
                uint32_t u;
                std::memcpy(&u, &f, 4);
                u += 0x7FFFu + ((u >> 16) & 1u);
                h = static_cast<uint16_t>(u >> 16);
            }
            data.push_back(static_cast<char>(h & 0xFF));
            data.push_back(static_cast<char>(h >> 8));
        }
    }
}

}  // namespace

std::string safetensors_bytes(const std::string& header_json, const std::string& data) {
    std::string out(8, '\0');
    uint64_t n = header_json.size();
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return out + header_json + data;
}

std::filesystem::path write_hf_checkpoint(const ModelFile& source, const std::filesystem::path& folder,
                                          const HfWriteOptions& options) {
    std::filesystem::create_directories(folder);
    const HParams& hp = source.hparams();
    json config = {
        {"model_type", "whisper"},
        {"architectures", {"WhisperForConditionalGeneration"}},
        {"vocab_size", hp.n_vocab},
        {"num_mel_bins", hp.n_mels},
        {"d_model", hp.n_audio_state},
        {"encoder_layers", hp.n_audio_layer},
        {"encoder_attention_heads", hp.n_audio_head},
        {"decoder_layers", hp.n_text_layer},
        {"decoder_attention_heads", hp.n_text_head},
        {"encoder_ffn_dim", 4 * hp.n_audio_state},
        {"decoder_ffn_dim", 4 * hp.n_text_state},
        {"max_source_positions", hp.n_audio_ctx},
        {"max_target_positions", hp.n_text_ctx},
        {"activation_function", "gelu"},
        {"scale_embedding", false},
    };
    write_file(folder / "config.json", config.dump(2));

    if (options.generation_config) {
        json heads = json::array();
        for (const AlignmentHead& h : alignment_heads_for(hp)) heads.push_back({h.layer, h.head});
        write_file(folder / "generation_config.json", json{{"alignment_heads", heads}}.dump(2));
    }

    const Tokenizer tokenizer(source.vocabulary(), hp.n_vocab);
    json vocab = json::object();
    for (size_t id = 0; id < source.vocabulary().size() && static_cast<int>(id) < tokenizer.eot(); ++id) {
        vocab[hf_alphabet_text(source.vocabulary()[id])] = id;
    }
    vocab["<|endoftext|>"] = tokenizer.eot();
    json added = json::object();
    json added_list = json::array();
    for (int id = tokenizer.eot() + 1; id < hp.n_vocab; ++id) {
        added[tokenizer.token_bytes(id)] = id;
        added_list.push_back({{"id", id}, {"content", tokenizer.token_bytes(id)}, {"special", true}});
    }
    if (options.tokenizer_json) {
        json t = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", json::array()}}},
                  {"added_tokens", added_list}};
        write_file(folder / "tokenizer.json", t.dump());
    } else {
        write_file(folder / "vocab.json", vocab.dump());
        write_file(folder / "added_tokens.json", added.dump(2));
    }

    json header = json::object();
    header["__metadata__"] = {{"format", "pt"}};
    std::string data;
    const char* dtype = options.type == TensorType::f32 ? "F32" : options.type == TensorType::f16 ? "F16" : "BF16";
    for (const ExpectedTensor& t : whisper_tensor_layout(hp)) {
        const nn::Tensor values = source.load_f32(t.name);
        std::vector<float> v(values.data<float>(), values.data<float>() + values.numel());
        std::vector<int64_t> shape = t.shape;
        if (shape.size() == 2 && shape[1] == 1 && t.name.find("conv") != std::string::npos) shape.pop_back();
        const uint64_t begin = data.size();
        append_values(v, options.type, data);
        header[(options.model_prefix ? "model." : "") + hf_tensor_name(t.name)] = {
            {"dtype", dtype}, {"shape", shape}, {"data_offsets", {begin, data.size()}}};
    }
    write_file(folder / "model.safetensors", safetensors_bytes(header.dump(), data));
    return folder;
}

}  // namespace olvadin::speech
