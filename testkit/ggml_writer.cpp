#include "testkit/ggml_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <vector>

#include "speech/errors.h"
#include "speech/model/checkpoints.h"
#include "speech/text/utf8.h"
#include "speech/text/tokenizer.h"
#include "testkit/seed_mixing.h"

namespace olvadin::speech {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int kFftBins = 201;

using testkit::mix64;
using testkit::name_hash;

// Standard normal numbers from a counter-seeded stream (Box-Muller on 53-bit uniforms).
class Gaussian {
public:
    explicit Gaussian(uint64_t seed) : state_(seed) {}
    float next() {
        if (has_spare_) {
            has_spare_ = false;
            return spare_;
        }
        const double u1 = static_cast<double>((next_u64() >> 11) + 1) * 0x1.0p-53;  // (0, 1]
        const double u2 = static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double theta = 2.0 * std::numbers::pi * u2;
        spare_ = static_cast<float>(r * std::sin(theta));
        has_spare_ = true;
        return static_cast<float>(r * std::cos(theta));
    }

private:
    uint64_t next_u64() { return mix64(state_++); }
    uint64_t state_;
    bool has_spare_ = false;
    float spare_ = 0.0f;
};

// dst[i] = mean + std * N(0, 1), rounded to half precision so that f32 and f16 files of one
// seed hold the same numbers. Chunks are seeded by index, so threads do not change the values.
void fill_normal(std::vector<float>& dst, float mean, float std, uint64_t seed) {
    constexpr int64_t kChunk = 1 << 16;
    const auto n = static_cast<int64_t>(dst.size());
    const int64_t chunks = (n + kChunk - 1) / kChunk;
#pragma omp parallel for schedule(static)
    for (int64_t c = 0; c < chunks; ++c) {
        Gaussian g(mix64(seed ^ mix64(static_cast<uint64_t>(c))));
        const int64_t stop = std::min(n, (c + 1) * kChunk);
        for (int64_t i = c * kChunk; i < stop; ++i) dst[i] = round_to_f16(mean + std * g.next());
    }
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_layer_norm(const std::string& name) {
    return name.find("_ln.") != std::string::npos || name.find("ln_post.") != std::string::npos ||
           name.rfind("decoder.ln.", 0) == 0;
}

// Whisper's sinusoid table: row = position, first half sin, second half cos, timescales
// 10000^(-i / (d/2 - 1)).
std::vector<float> sinusoids(int64_t length, int64_t channels) {
    std::vector<float> table(static_cast<size_t>(length * channels));
    const int64_t half = channels / 2;
    const double increment = half > 1 ? std::log(10000.0) / static_cast<double>(half - 1) : 0.0;
    for (int64_t t = 0; t < length; ++t)
        for (int64_t i = 0; i < half; ++i) {
            const double angle = static_cast<double>(t) * std::exp(-increment * static_cast<double>(i));
            table[t * channels + i] = round_to_f16(static_cast<float>(std::sin(angle)));
            table[t * channels + half + i] = round_to_f16(static_cast<float>(std::cos(angle)));
        }
    return table;
}

// Random weights for one tensor, at the scales of the reference fixture model.
std::vector<float> random_values(const ExpectedTensor& want, const HParams& hp, uint64_t seed) {
    int64_t n = 1;
    for (int64_t e : want.shape) n *= e;
    const std::string& name = want.name;
    if (name == "encoder.positional_embedding") return sinusoids(want.shape[0], want.shape[1]);

    std::vector<float> v(static_cast<size_t>(n));
    const uint64_t s = mix64(seed ^ name_hash(name));
    if (name == "decoder.token_embedding.weight") {
        // Logits of standard deviation about 3; the end-of-text row and the timestamp rows are
        // boosted so that decodes carry timestamps and stop.
        const int64_t d = want.shape[1];
        fill_normal(v, 0.0f, 3.0f / std::sqrt(static_cast<float>(d)), s);
        const Tokenizer tok({}, hp.n_vocab);
        for (int64_t j = 0; j < d; ++j) v[tok.eot() * d + j] = round_to_f16(v[tok.eot() * d + j] * 3.0f);
        for (int64_t row = tok.timestamp_begin(); row < hp.n_vocab; ++row)
            for (int64_t j = 0; j < d; ++j) v[row * d + j] = round_to_f16(v[row * d + j] * 1.1f);
    } else if (name == "decoder.positional_embedding") {
        fill_normal(v, 0.0f, 1.0f, s);
    } else if (is_layer_norm(name)) {
        fill_normal(v, ends_with(name, ".weight") ? 1.0f : 0.0f, 0.1f, s);
    } else if (ends_with(name, ".bias")) {
        fill_normal(v, 0.0f, 0.1f, s);
    } else {
        int64_t fan_in = 1;
        for (size_t i = 1; i < want.shape.size(); ++i) fan_in *= want.shape[i];
        const bool qk = ends_with(name, "query.weight") || ends_with(name, "key.weight");
        fill_normal(v, 0.0f, (qk ? 2.0f : 1.0f) / std::sqrt(static_cast<float>(fan_in)), s);
    }
    return v;
}

// The storage rule of converted files: 1-D tensors, conv biases and positional embeddings stay
// f32; in quantized files the other 2-D tensors are quantized and conv kernels stay f16.
TensorType stored_type(const ExpectedTensor& want, TensorType format) {
    const bool small = want.shape.size() == 1 || ends_with(want.name, "positional_embedding") ||
                       (want.name.rfind("encoder.conv", 0) == 0 && ends_with(want.name, ".bias"));
    if (format == TensorType::f32 || small) return TensorType::f32;
    if (format == TensorType::q8_0 && want.shape.size() == 2) return TensorType::q8_0;
    return TensorType::f16;
}

// Triangular filters on the Slaney mel scale (linear below 1 kHz, logarithmic above) over
// 0..8000 Hz, area-normalised, when no real bank is copied: close enough to the real bank for a
// log-mel that behaves like speech features, and even the 128 narrowest filters reach a bin.
std::vector<float> synthetic_filters(int n_mels) {
    const double hz_per_mel = 200.0 / 3.0, log_step = std::log(6.4) / 27.0;
    auto to_mel = [&](double hz) {
        return hz < 1000.0 ? hz / hz_per_mel : 15.0 + std::log(hz / 1000.0) / log_step;
    };
    auto to_hz = [&](double mel) {
        return mel < 15.0 ? mel * hz_per_mel : 1000.0 * std::exp(log_step * (mel - 15.0));
    };
    std::vector<double> edges(static_cast<size_t>(n_mels) + 2);
    for (size_t i = 0; i < edges.size(); ++i)
        edges[i] = to_hz(to_mel(8000.0) * static_cast<double>(i) / static_cast<double>(n_mels + 1));
    std::vector<float> filters(static_cast<size_t>(n_mels) * kFftBins, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        const double lo = edges[m], centre = edges[m + 1], hi = edges[m + 2];
        for (int k = 0; k < kFftBins; ++k) {
            const double hz = 40.0 * k;  // 16000 Hz / 400-point FFT
            const double rise = (hz - lo) / (centre - lo), fall = (hi - hz) / (hi - centre);
            const double w = std::max(0.0, std::min(rise, fall));
            filters[static_cast<size_t>(m) * kFftBins + k] = static_cast<float>(w * 2.0 / (hi - lo));
        }
    }
    return filters;
}

// Ordinary tokens up to end-of-text: the 256 single bytes, then alternately an ASCII word
// (" ab", " ac", ...) and one CJK ideograph, so decodes look like mixed text.
std::vector<std::string> synthetic_vocabulary(int count) {
    std::vector<std::string> vocab;
    vocab.reserve(static_cast<size_t>(count));
    for (int k = 0; k < count && k < 256; ++k) vocab.emplace_back(1, static_cast<char>(k));
    for (int k = 256; k < count; ++k) {
        if (k % 2 == 0) {
            std::string word = " ";
            for (int x = k / 2; x > 0; x /= 26) word += static_cast<char>('a' + x % 26);
            vocab.push_back(word);
        } else {
            const uint32_t cp = 0x4E00 + static_cast<uint32_t>(k / 2) % 20000;
            vocab.push_back({static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (cp & 0x3F))});
        }
    }
    return vocab;
}

class Output {
public:
    // Writes to `part`; messages name `shown`, the file the user asked for.
    Output(const std::filesystem::path& part, const std::filesystem::path& shown)
        : path_(shown), out_(part, std::ios::binary | std::ios::trunc) {
        if (!out_) fail("書き込み用に開けません");
    }
    void bytes(const void* data, size_t n) {
        out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (!out_) fail("書き込みに失敗しました (ディスクの空きを確かめてください)");
        written_ += n;
    }
    void i32(int32_t v) { bytes(&v, 4); }
    void close() {
        out_.close();
        if (!out_) fail("書き込みを完了できません");
    }
    uint64_t written() const { return written_; }

private:
    [[noreturn]] void fail(const std::string& why) {
        throw ModelFileError("モデルファイル「" + utf8_string(path_) + "」: " + why);
    }
    std::filesystem::path path_;
    std::ofstream out_;
    uint64_t written_ = 0;
};

void write_tensor(Output& out, const ExpectedTensor& want, TensorType type, const std::vector<float>& v) {
    out.i32(static_cast<int32_t>(want.shape.size()));
    out.i32(static_cast<int32_t>(want.name.size()));
    out.i32(static_cast<int32_t>(type));
    for (auto it = want.shape.rbegin(); it != want.shape.rend(); ++it) out.i32(static_cast<int32_t>(*it));
    out.bytes(want.name.data(), want.name.size());
    const auto n = static_cast<int64_t>(v.size());
    if (type == TensorType::f32) {
        out.bytes(v.data(), v.size() * 4);
    } else if (type == TensorType::f16) {
        std::vector<uint16_t> half(v.size());
        for (size_t i = 0; i < v.size(); ++i) half[i] = f32_to_f16(v[i]);
        out.bytes(half.data(), half.size() * 2);
    } else {
        std::vector<uint8_t> blocks(*stored_bytes(TensorType::q8_0, n));
        encode_q8_0(v.data(), n, blocks.data());
        out.bytes(blocks.data(), blocks.size());
    }
}

}  // namespace

std::optional<HParams> whisper_preset(const std::string& name) {
    if (name == "micro") {
        HParams hp;
        hp.n_vocab = 51865;
        hp.n_audio_ctx = 1500;
        hp.n_audio_state = hp.n_text_state = 64;
        hp.n_audio_head = hp.n_text_head = 2;
        hp.n_audio_layer = hp.n_text_layer = 2;
        hp.n_text_ctx = 448;
        hp.n_mels = 80;
        hp.ftype = 1;
        return hp;
    }
    if (const Checkpoint* checkpoint = find_checkpoint(name)) return checkpoint->dims;
    return std::nullopt;
}

uint64_t write_random_model(const std::filesystem::path& out_path, const RandomModelOptions& options) {
    HParams hp = options.hparams;
    std::vector<float> filters;
    std::vector<std::string> vocabulary;
    if (!options.vocabulary_from.empty()) {
        const ModelFile source = ModelFile::open(options.vocabulary_from);
        hp.n_vocab = source.hparams().n_vocab;
        hp.n_mels = source.hparams().n_mels;
        const nn::Tensor f = source.mel_filters().to(nn::DType::f32);
        filters.assign(f.data<float>(), f.data<float>() + f.numel());
        vocabulary = source.vocabulary();
    }
    switch (options.type) {
        case TensorType::f32: hp.ftype = 0; break;
        case TensorType::f16: hp.ftype = 1; break;
        case TensorType::q8_0: hp.ftype = 2007; break;
        default:
            throw ModelFileError(std::string("テスト用モデルの型 ") + tensor_type_name(options.type) +
                                 " は書けません (期待: f32、f16、q8_0)");
    }
    check_hparams(hp, out_path);
    const auto layout = whisper_tensor_layout(hp);
    for (const ExpectedTensor& want : layout)
        if (stored_type(want, options.type) == TensorType::q8_0 && want.shape.back() % kBlockValues != 0)
            throw ModelFileError("モデルファイル「" + utf8_string(out_path) + "」: q8_0 ではテンソル「" + want.name +
                                 "」の行の長さ " + std::to_string(want.shape.back()) +
                                 " が 32 の倍数である必要があります");
    if (options.vocabulary_from.empty()) {
        filters = synthetic_filters(hp.n_mels);
        vocabulary = synthetic_vocabulary(Tokenizer({}, hp.n_vocab).eot());
    }

    std::filesystem::path part = out_path;
    part += ".part";
    struct PartRemover {
        const std::filesystem::path& part;
        bool done = false;
        ~PartRemover() {
            std::error_code ec;
            if (!done) std::filesystem::remove(part, ec);
        }
    } remover{part};

    Output out(part, out_path);
    out.i32(static_cast<int32_t>(kMagic));
    for (int32_t v : {hp.n_vocab, hp.n_audio_ctx, hp.n_audio_state, hp.n_audio_head, hp.n_audio_layer,
                      hp.n_text_ctx, hp.n_text_state, hp.n_text_head, hp.n_text_layer, hp.n_mels, hp.ftype})
        out.i32(v);
    out.i32(hp.n_mels);
    out.i32(kFftBins);
    out.bytes(filters.data(), filters.size() * 4);
    out.i32(static_cast<int32_t>(vocabulary.size()));
    for (const std::string& token : vocabulary) {
        out.i32(static_cast<int32_t>(token.size()));
        out.bytes(token.data(), token.size());
    }
    for (const ExpectedTensor& want : layout)
        write_tensor(out, want, stored_type(want, options.type), random_values(want, hp, options.seed));
    out.close();

    std::error_code ec;
    std::filesystem::rename(part, out_path, ec);
    if (ec)
        throw ModelFileError("モデルファイル「" + utf8_string(out_path) + "」: 書き込んだ一時ファイルを置き換えられません (" +
                             ec.message() + ")");
    remover.done = true;
    return out.written();
}

}  // namespace olvadin::speech
