// Any bytes as one of a transformers-layout checkpoint's files, the first byte choosing which:
// each reader either gives what it promises (records inside the bytes, a vocabulary of the
// model's ordinary tokens) or throws ModelFileError.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "speech/errors.h"
#include "speech/model/hf_layout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace olvadin::speech;
    if (size == 0) return 0;
    const uint8_t* body = data + 1;
    const size_t n = size - 1;
    const std::string_view text(reinterpret_cast<const char*>(body), n);
    HParams hp;
    hp.n_vocab = 51865, hp.n_audio_ctx = 1500, hp.n_audio_state = 64, hp.n_audio_head = 2, hp.n_audio_layer = 2;
    hp.n_text_ctx = 448, hp.n_text_state = 64, hp.n_text_head = 2, hp.n_text_layer = 2, hp.n_mels = 80;
    try {
        switch (data[0] % 5) {
            case 0: {
                const auto index = read_safetensors_index(body, n, "fuzz.safetensors");
                for (const auto& [name, entry] : index) {
                    const auto& rec = entry.record;
                    if (rec.data_offset > n || rec.data_bytes > n - rec.data_offset) std::abort();
                }
                whisper_tensors_from_hf(index, hp, "fuzz.safetensors");
                break;
            }
            case 1: {
                const HParams read = read_hf_config(text, "config.json");
                if (read.n_audio_state % read.n_audio_head != 0) std::abort();
                break;
            }
            case 2: {
                const size_t cut = text.find('\0');
                if (cut == std::string_view::npos) break;
                const auto vocab = read_hf_vocabulary(text.substr(0, cut), text.substr(cut + 1), hp, "vocab.json",
                                                      "added_tokens.json");
                if (vocab.size() != 50257) std::abort();
                break;
            }
            case 3:
                if (read_hf_tokenizer_json(text, hp, "tokenizer.json").size() != 50257) std::abort();
                break;
            default:
                for (const auto& [layer, head] : read_hf_alignment_heads(text, hp, "generation_config.json"))
                    if (layer < 0 || layer >= 2 || head < 0 || head >= 2) std::abort();
        }
    } catch (const ModelFileError&) {
    }
    return 0;
}
