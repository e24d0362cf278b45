#include "testkit/random_weights.h"
#include "testkit/ggml_writer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include "speech/errors.h"
#include "testkit/seed_mixing.h"

namespace olvadin::speech {

namespace {

using testkit::mix64;
using testkit::name_hash;

// Standard normal pairs by Box-Muller on 53-bit uniforms. Written out rather than taken from
// std::normal_distribution, whose algorithm differs between standard libraries: the same seed
// must give the same network everywhere.
void fill_standard_normal(std::mt19937_64& gen, float* out, int64_t n) {
    for (int64_t i = 0; i < n; i += 2) {
        const double u1 = static_cast<double>((gen() >> 11) + 1) * 0x1.0p-53;  // (0, 1]: log stays finite
        const double u2 = static_cast<double>(gen() >> 11) * 0x1.0p-53;
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double theta = 2.0 * std::numbers::pi * u2;
        out[i] = static_cast<float>(r * std::cos(theta));
        if (i + 1 < n) out[i + 1] = static_cast<float>(r * std::sin(theta));
    }
}

// mean + std * N(0, 1). Each tensor draws from its own stream, seeded by the seed and its
// name, in chunks seeded by their index: the values depend neither on which other tensors
// exist nor on how many threads fill them.
nn::Tensor normal(const std::string& name, nn::Shape shape, double mean, double std, uint64_t seed) {
    nn::Tensor t = nn::Tensor::empty(std::move(shape));
    float* v = t.data<float>();
    const int64_t n = t.numel();
    constexpr int64_t kChunk = 1 << 16;
    const int64_t chunks = (n + kChunk - 1) / kChunk;
    const uint64_t stream = mix64(seed ^ name_hash(name));
#pragma omp parallel for schedule(static)
    for (int64_t c = 0; c < chunks; ++c) {
        std::mt19937_64 gen(mix64(stream ^ mix64(static_cast<uint64_t>(c))));
        const int64_t begin = c * kChunk, count = std::min(kChunk, n - begin);
        fill_standard_normal(gen, v + begin, count);
        for (int64_t i = begin; i < begin + count; ++i) v[i] = static_cast<float>(mean + std * v[i]);
    }
    return t;
}

}  // namespace

std::map<std::string, nn::Tensor> random_whisper_weights(const HParams& hp, uint64_t seed) {
    std::map<std::string, nn::Tensor> w;
    auto put = [&](const std::string& name, nn::Shape shape, double mean, double std) {
        w[name] = normal(name, std::move(shape), mean, std, seed);
    };
    auto matrix = [&](const std::string& name, int64_t out, int64_t in) {
        put(name, {out, in}, 0.0, 1.0 / std::sqrt(double(in)));
    };
    auto bias = [&](const std::string& name, int64_t n) { put(name, {n}, 0.0, 0.02); };
    auto norm = [&](const std::string& name, int64_t n) {
        put(name + ".weight", {n}, 1.0, 0.05);
        put(name + ".bias", {n}, 0.0, 0.02);
    };
    auto attention = [&](const std::string& p, int64_t d) {
        for (const char* part : {"query", "key", "value", "out"}) matrix(p + "." + part + ".weight", d, d);
        for (const char* part : {"query", "value", "out"}) bias(p + "." + part + ".bias", d);
    };
    auto mlp = [&](const std::string& p, int64_t d) {
        matrix(p + ".mlp.0.weight", 4 * d, d);
        bias(p + ".mlp.0.bias", 4 * d);
        matrix(p + ".mlp.2.weight", d, 4 * d);
        bias(p + ".mlp.2.bias", d);
        norm(p + ".mlp_ln", d);
    };

    const int64_t d = hp.n_audio_state;
    put("encoder.conv1.weight", {d, hp.n_mels, 3}, 0.0, 1.0 / std::sqrt(3.0 * hp.n_mels));
    put("encoder.conv1.bias", {d, 1}, 0.0, 0.02);
    put("encoder.conv2.weight", {d, d, 3}, 0.0, 1.0 / std::sqrt(3.0 * double(d)));
    put("encoder.conv2.bias", {d, 1}, 0.0, 0.02);
    {
        // Sinusoids: row = position, sin in the first half of the channels, cos in the second,
        // timescales 10000^(-i / (d/2 - 1)).
        const int64_t half = d / 2;
        const double increment = half > 1 ? std::log(10000.0) / double(half - 1) : 0.0;
        nn::Tensor table = nn::Tensor::empty({hp.n_audio_ctx, d});
        float* v = table.data<float>();
        for (int64_t t = 0; t < hp.n_audio_ctx; ++t)
            for (int64_t i = 0; i < half; ++i) {
                const double angle = double(t) * std::exp(-increment * double(i));
                v[t * d + i] = static_cast<float>(std::sin(angle));
                v[t * d + half + i] = static_cast<float>(std::cos(angle));
            }
        w["encoder.positional_embedding"] = table;
    }
    for (int i = 0; i < hp.n_audio_layer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        attention(p + ".attn", d);
        norm(p + ".attn_ln", d);
        mlp(p, d);
    }
    norm("encoder.ln_post", d);

    const int64_t t = hp.n_text_state;
    put("decoder.token_embedding.weight", {hp.n_vocab, t}, 0.0, 1.0 / std::sqrt(double(t)));
    put("decoder.positional_embedding", {hp.n_text_ctx, t}, 0.0, 0.1);
    for (int i = 0; i < hp.n_text_layer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        attention(p + ".attn", t);
        norm(p + ".attn_ln", t);
        attention(p + ".cross_attn", t);
        norm(p + ".cross_attn_ln", t);
        mlp(p, t);
    }
    norm("decoder.ln", t);
    return w;
}

HParams whisper_dimensions(const std::string& size) {
    std::optional<HParams> hp = size == "micro" ? std::nullopt : whisper_preset(size);
    if (!hp)
        throw ComputeError("モデルの大きさ \"" + size +
                           "\" は不明です（tiny、base、small、medium、large-v3 のいずれか）。");
    hp->ftype = 0;
    return *hp;
}

}  // namespace olvadin::speech
