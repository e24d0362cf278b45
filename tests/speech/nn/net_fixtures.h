// Loading the micro reference model and its raw float32 outputs for the network and decoding
// tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures.h"
#include "speech/model/ggml_file.h"
#include "speech/tensor/tensor.h"
#include "speech/nn/whisper_net.h"
#include "speech/text/tokenizer.h"

namespace olvadin::testing {

// A raw little-endian float32 fixture as a tensor of the given shape.
inline speech::nn::Tensor read_f32(const std::string& relative, speech::nn::Shape shape) {
    speech::nn::Tensor t = speech::nn::Tensor::zeros(std::move(shape));
    std::ifstream in(fixture(relative), std::ios::binary);
    in.read(static_cast<char*>(t.raw()), static_cast<std::streamsize>(t.nbytes()));
    EXPECT_TRUE(in.good()) << "cannot read " << relative;
    return t;
}

inline const nlohmann::json& read_json(const std::string& relative) {
    static std::map<std::string, nlohmann::json> cache;
    auto it = cache.find(relative);
    if (it == cache.end()) {
        std::ifstream in(fixture(relative));
        it = cache.emplace(relative, nlohmann::json::parse(in)).first;
    }
    return it->second;
}

// Token ids as an int64 tensor of `rows` rows, laid out row after row.
inline speech::nn::Tensor token_ids(const std::vector<int64_t>& ids, int64_t rows = 1) {
    const int64_t n = static_cast<int64_t>(ids.size());
    speech::nn::Tensor t = speech::nn::Tensor::empty({rows, rows ? n / rows : 0}, speech::nn::DType::i64);
    EXPECT_EQ(t.numel(), n) << "ids do not fill " << rows << " rows";
    std::copy(ids.begin(), ids.begin() + std::min(n, t.numel()), t.data<int64_t>());
    return t;
}

struct MicroModel {
    speech::ModelFile file;
    speech::Tokenizer tokenizer;
    std::unique_ptr<speech::WhisperNet> net;
};

// A model file with its tokenizer and network, built once per test program for each
// (file, compute type).
inline const MicroModel& micro_model(const std::string& file = "whisper/micro-f16.bin",
                                     const std::string& compute_type = "float32") {
    static std::map<std::pair<std::string, std::string>, std::unique_ptr<MicroModel>> cache;
    auto& slot = cache[{file, compute_type}];
    if (!slot) {
        speech::ModelFile model = speech::ModelFile::open(fixture(file));
        speech::Tokenizer tokenizer(model.vocabulary(), model.hparams().n_vocab);
        speech::NetOptions options;
        options.compute_type = speech::parse_compute_type(compute_type);
        auto net = speech::WhisperNet::load(model, options);
        slot = std::make_unique<MicroModel>(std::move(model), std::move(tokenizer), std::move(net));
    }
    return *slot;
}

// The first 30 s window of the 3 s clip, (80, 3000): audio frames, then 0.0 columns.
inline speech::nn::Tensor speech_3s_mel() { return read_f32("whisper/speech-3s.mel.f32", {80, 3000}); }

// The same window with the padding columns at the spectrogram's floor value instead of 0.0.
inline speech::nn::Tensor speech_3s_mel_floor_tail() {
    const nlohmann::json& ref = read_json("whisper/reference.json");
    const int64_t content = ref["audio_3s"]["content_frames"].get<int64_t>();
    const float floor = ref["audio_3s"]["mel_min_after_scaling"].get<float>();
    speech::nn::Tensor mel = speech_3s_mel();
    const int64_t frames = mel.size(1);
    float* v = mel.data<float>();
    for (int64_t m = 0; m < mel.size(0); ++m)
        for (int64_t f = content; f < frames; ++f) v[m * frames + f] = floor;
    return mel;
}

}  // namespace olvadin::testing
